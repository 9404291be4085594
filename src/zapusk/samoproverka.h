// The self-test: one WAV through the real batch service with the stored login.
#pragma once

#include "yadro/obshchee.h"
#include "zapusk/argumenty.h"

namespace talvo {

// --self-test: one --wav through the batch service with the stored login only; the exit code.
int samoproverka(Argumenty& a, const Sreda& sreda = sreda_processa);

}  // namespace talvo
