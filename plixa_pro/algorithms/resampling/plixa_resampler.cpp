// PlixaResampler: the base of the algorithms of the group "resampler". A resampler derives from it
// and sets its own `algorithm_name`; see plixa.algorithms.base for the attributes, operations and
// registration.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// A cacher applied before the resampler in the 'midpoint' cache mode keeps model outputs of the
// resolution they were made at outside its caches; after a resolution change the next cached step
// fails on mismatched shapes. The Resampler refuses such a hook; this refuses the configuration
// before whittle applies anything.
void refuse_midpoint_cacher(py::handle config) {
  if (!py::cast<bool>(config.attr("__contains__")("cacher"))) return;
  py::object cacher = config["cacher"];
  if (cacher.is_none()) return;
  py::str key(py::str(cacher).cast<std::string>() + "_cache_mode");
  if (!py::cast<bool>(config.attr("__contains__")(key))) return;
  if (py::str(config[key]).cast<std::string>() == "midpoint")
    throw py::value_error("The resampler cannot follow the cacher '" + py::str(cacher).cast<std::string>() +
                          "' with cache_mode 'midpoint': its stored model outputs keep the resolution they were "
                          "made at. Choose another cache_mode.");
}

}  // namespace

PLIXA_MODULE(plixa_resampler, m) {
  m.doc() = "PlixaResampler, the base of the resamplers.";
  py::object PlixaAlgorithm = import("plixa.algorithms.base", "PlixaAlgorithm");
  ClassBuilder resampler(m, "PlixaResampler", {PlixaAlgorithm}, py::object(),
                         "Base of the resamplers: algorithms that run some denoising steps of a pipeline at a "
                         "reduced latent resolution.");
  resampler.attr("algorithm_group", py::str("resampler"));

  // Every resampler hands its `sampling_mode` to the pipeline's adapter. A mode the pipeline's family
  // cannot interpolate with is refused here, before whittle applies anything, rather than after a
  // cacher applied before the resampler has already hooked the pipeline.
  resampler.def("_check_config", "(self, model, whittle_config)",
                "Refuses (ValueError) a `sampling_mode` that the pipeline's family cannot use, a pipeline its "
                "adapter cannot serve, and a cacher in the 'midpoint' cache mode; whittle calls it before "
                "anything is applied.",
                [](Call& c) {
                  py::object config = c["whittle_config"];
                  import("plixa_pro.algorithms.resampling.pipe_adapter", "check_pipe_adapter")(
                      c["model"], config["sampling_mode"]);
                  refuse_midpoint_cacher(py::getattr(config, "_base_config", config));
                });
  resampler.finish();
}
