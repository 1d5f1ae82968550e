#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(tolvane, m) { m.doc() = "Embedded multi-model database"; }
