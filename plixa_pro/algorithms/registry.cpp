// The package's algorithms: one row (group, name, module) per algorithm, declared to the framework
// registry when this module loads, without importing any algorithm module. An algorithm's module is
// imported when the algorithm is chosen in a configuration, one of its keys is read or set, or its
// class is looked up in PLIXA_PRO_ALGORITHMS; a module that cannot be imported then fails with an
// ImportError naming the algorithm and the module, and costs no other algorithm anything.
//
// A new algorithm adds its row to kAlgorithms; nothing else here changes.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

struct Row {
  const char* group;
  const char* name;
  const char* module;
};

const Row kAlgorithms[] = {
    {"cacher", "periodic", "plixa_pro.algorithms.caching.interval_cacher"},
    {"cacher", "adaptive", "plixa_pro.algorithms.caching.drift_cacher"},
    {"cacher", "auto", "plixa_pro.algorithms.caching.target_speed_cacher"},
    {"cacher", "taylor", "plixa_pro.algorithms.caching.taylor_step_cacher"},
    {"cacher", "taylor_auto", "plixa_pro.algorithms.caching.taylor_target_cacher"},
    {"cacher", "flux_block_cache", "plixa_pro.algorithms.caching.flux_block_cache"},
    {"resampler", "prores", "plixa_pro.algorithms.resampling.prores"},
    {"resampler", "bottleneck", "plixa_pro.algorithms.resampling.bottleneck"},
    {"distributer", "ring_attn", "plixa_pro.algorithms.distributing.ring"},
    {"quantizer", "fp4", "plixa_pro.algorithms.quantization.fp4"},
    {"recoverer", "text_to_image_perp", "plixa_pro.algorithms.recovery.perp"},
    {"recoverer", "text_to_image_inplace_perp", "plixa_pro.algorithms.recovery.perp"},
    {"recoverer", "text_to_image_lora", "plixa_pro.algorithms.recovery.perp"},
    {"recoverer", "text_to_text_perp", "plixa_pro.algorithms.recovery.perp"},
    {"recoverer", "text_to_text_inplace_perp", "plixa_pro.algorithms.recovery.perp"},
    {"recoverer", "text_to_text_lora", "plixa_pro.algorithms.recovery.perp"},
    {"recoverer", "text_to_image_teacher_perp", "plixa_pro.algorithms.recovery.teacher_perp"},
    {"recoverer", "text_to_image_distillation_inplace_perp", "plixa_pro.algorithms.recovery.teacher_perp"},
    {"recoverer", "text_to_image_distillation_lora", "plixa_pro.algorithms.recovery.teacher_perp"},
    {"pruner", "pad_token_trim", "plixa_pro.algorithms.pruning.pad_token_trim"},
    {"enhancer", "img2img_denoise", "plixa_pro.algorithms.enhancers.denoise"},
    {"enhancer", "realesrgan_upscale", "plixa_pro.algorithms.enhancers.upscale"},
    {"decoder", "zipar", "plixa_pro.algorithms.decoding.zipar"},
};

}  // namespace

PLIXA_MODULE(registry, m) {
  m.doc() =
      "The package's algorithms by group and name (PLIXA_PRO_ALGORITHMS), declared to the framework "
      "without importing them.";
  py::object base = import("plixa.algorithms.base");
  py::object declare = base.attr("declare_algorithm");

  py::list rows;
  py::dict modules_by_group;  // group -> its modules in row order
  for (const Row& row : kAlgorithms) {
    declare(row.group, row.name, row.module);
    rows.append(py::make_tuple(row.group, row.name, row.module));
    if (!modules_by_group.contains(row.group)) modules_by_group[row.group] = py::list();
    py::list(modules_by_group[row.group]).append(row.module);
  }

  // group -> name -> class: the rows are its `rows`, a class is imported when it is looked up.
  m.attr("PLIXA_PRO_ALGORITHMS") = base.attr("AlgorithmTable")(rows);
  m.attr("ALGORITHM_MODULES") = modules_by_group;
  m.attr("CACHER_MODULES") = modules_by_group["cacher"];
}
