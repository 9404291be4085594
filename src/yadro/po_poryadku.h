// The ordered worker: one background thread that runs posted work one piece at a time, in order.
#pragma once

#include <functional>
#include <string>

#include "yadro/obshchee.h"

namespace talvo {

// Starts one background thread named `imya` that runs posted callables one at a time, in order; a
// callable that raises is reported as one line "{imya}: {kind}: {text}" (standard error by default)
// and the worker goes on. Posting never waits. The thread ends once every copy of the returned
// operation is gone and the posted work is done.
using Postavit = std::function<void(std::function<void()>)>;
Postavit potok_po_poryadku(const std::string& imya, Log oshibki = {});

}  // namespace talvo
