// Python class _ryn_py.RYNBatch over ryn::VeltraneBatch: numpy arrays in and out, the
// interpreter lock released while the environments run.
#pragma once

#include <nanobind/nanobind.h>

namespace ryn {

/// Registers RYNBatch in the module (after RYNSettings, which its constructor takes).
void bindBatch(nanobind::module_& m);

}  // namespace ryn
