// Backbone outputs that come as tuples (diffusers' return_dict=False form): the first element is
// the prediction that is cached, and every output handed back takes the form of the last computed
// one. The hooks whose backbones may return either form hold the cache helper module's shared
// implementation, which the backbone loop recognises and runs directly.
#pragma once

#include "plixa_bridge/bridge.hpp"

namespace plixa::caching {
namespace py = pybind11;

inline void def_tuple_output(plixa::bridge::ClassBuilder& hook) {
  py::object helper = plixa::bridge::import("plixa_pro.algorithms.caching.helper.cache_helper");
  hook.attr("_unpack_noise_pred", helper.attr("_unpack_tuple_output"));
  hook.attr("_pack_noise_pred", helper.attr("_pack_tuple_output"));
}

}  // namespace plixa::caching
