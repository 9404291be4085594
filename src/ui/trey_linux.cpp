#include "ui/trey_linux.h"
