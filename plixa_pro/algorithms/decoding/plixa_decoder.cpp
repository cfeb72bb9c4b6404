// PlixaDecoder: the base of the algorithms of the group "decoder". A decoder derives from it and sets
// its own `algorithm_name`; see plixa.algorithms.base for the attributes, operations and registration.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(plixa_decoder, m) {
  m.doc() = "PlixaDecoder, the base of the decoders.";
  py::object PlixaAlgorithm = import("plixa.algorithms.base", "PlixaAlgorithm");
  ClassBuilder decoder(m, "PlixaDecoder", {PlixaAlgorithm}, py::object(),
                       "Base of the decoders: algorithms that change how an autoregressive model decodes its "
                       "tokens (e.g. several at a time) without changing its weights.");
  decoder.attr("algorithm_group", py::str("decoder"));
  decoder.finish();
}
