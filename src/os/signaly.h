// Ctrl+C and the request to terminate, as something a thread can wait for; and the broken-pipe
// signal, which the client never wants.
#pragma once

#include <memory>

namespace talvo {

// While the object lives, Ctrl+C and a termination request are noted instead of ending the process,
// and a wait can end on them. The previous handling comes back when it goes. One at a time.
class Preryvanie {
  public:
    Preryvanie();
    ~Preryvanie();
    Preryvanie(const Preryvanie&) = delete;
    Preryvanie& operator=(const Preryvanie&) = delete;

    // Waits up to the time (forever when negative); true when an interrupt came.
    bool zhdat(double sekundy);
    bool bylo() const;
    // A descriptor that becomes readable once an interrupt came, for an event loop to watch; -1 where
    // the platform has none.
    int deskriptor() const;

  private:
    struct Vnutri;
    std::unique_ptr<Vnutri> v_;
};

// Asks this process to end the way Ctrl+C does: the interrupt is noted and a waiting Preryvanie wakes.
void poprosit_vyyti();

// Writing to a connection the other side closed gives an error instead of killing the process.
void ignorirovat_obryv_truby();

}  // namespace talvo
