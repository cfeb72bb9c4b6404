// The bridge library: everything an extension module of this package needs to expose C++
// behaviour as ordinary Python classes and functions.
#pragma once

#include "plixa_bridge/access.hpp"
#include "plixa_bridge/args.hpp"
#include "plixa_bridge/checks.hpp"
#include "plixa_bridge/classes.hpp"
#include "plixa_bridge/pyutil.hpp"
#include "plixa_bridge/wrapping.hpp"
#include "plixa_bridge/fastcall.hpp"

namespace plixa::bridge {
namespace py = pybind11;
}  // namespace plixa::bridge
