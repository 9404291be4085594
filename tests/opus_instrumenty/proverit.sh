#!/bin/sh
# Usage: proverit.sh PISAT_OGG FOLDER
set -eu
pisat="$1"
papka="$2"
for t in opusinfo opusdec; do
    if ! command -v "$t" >/dev/null; then
        # Skipped where the tools are missing; a failure where every dependency must be present (CI).
        case "${TALVO_BEZ_PROPUSKOV:-}" in
            ""|0) echo "пропуск: нет $t (пакет opus-tools)"; exit 77 ;;
            *) echo "пропуск запрещён (TALVO_BEZ_PROPUSKOV): нет $t (пакет opus-tools)"; exit 1 ;;
        esac
    fi
done
mkdir -p "$papka"
for n in 1 15680 16000 16001 9600000; do
    f="$papka/$n.opus"
    "$pisat" "$n" "$f" >/dev/null
    if ! opusinfo "$f" >"$f.info" 2>&1; then
        echo "opusinfo отверг тело $n:"; cat "$f.info"; exit 1
    fi
    if grep -qi -E 'warning|error' "$f.info"; then
        echo "opusinfo недоволен телом $n:"; cat "$f.info"; exit 1
    fi
    opusdec --quiet --rate 16000 "$f" "$f.wav"
    # Decoded samples: the data chunk of a 16-bit mono WAV at 16 kHz (opusdec writes a 44-byte header).
    bayt=$(($(stat -c %s "$f.wav") - 44))
    if [ "$bayt" -ne $((n * 2)) ]; then
        echo "opusdec дал $((bayt / 2)) отсчётов вместо $n"; exit 1
    fi
    echo "тело $n: opusinfo и opusdec согласны"
done
