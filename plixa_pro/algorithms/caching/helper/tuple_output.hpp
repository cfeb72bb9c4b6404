// Backbone outputs that come as tuples (diffusers' return_dict=False form): the first element is
// the prediction that is cached, and every output handed back takes the form of the last computed
// one. Shared by the hooks whose backbones may return either form.
#pragma once

#include "plixa_bridge/bridge.hpp"

namespace plixa::caching {
namespace py = pybind11;

inline void def_tuple_output(plixa::bridge::ClassBuilder& hook) {
  using plixa::bridge::Call;
  hook.def("_unpack_noise_pred", "(self, noise_pred)", [](Call& c) {
    py::object noise_pred = c["noise_pred"];
    bool is_tuple = PyTuple_Check(noise_pred.ptr());
    c.self().attr("return_tuple") = py::bool_(is_tuple);
    return is_tuple ? py::object(py::tuple(noise_pred)[0]) : noise_pred;
  });
  hook.def("_pack_noise_pred", "(self, noise_pred)", [](Call& c) {
    if (py::cast<bool>(c.self().attr("return_tuple"))) return py::object(py::make_tuple(c["noise_pred"]));
    return c["noise_pred"];
  });
}

}  // namespace plixa::caching
