// Preset step rankings of the speed-target schedule, in four table sets: ordinary and midpoint
// caching, each with the fidelity and the quality objective. A ranking lists the denoising steps
// of one pipeline class / scheduler class pair in the order in which their backbone output is
// given up for the cached one; step 0 never appears and the final step always comes last.
// The module exports every table as a plain Python constant built once at load time:
//   <SET>_CACHE_RANKINGS                {pipeline: {scheduler: {step count: [step, ...]}}}
//   <SET>_DEFAULT_SCHEDULER_FOR_MODEL   {pipeline: scheduler}
//   <SET>_DEFAULT_MODEL_FOR_SCHEDULER   {scheduler: pipeline}
//   <SET>_DEFAULT_SCHEDULER             scheduler
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;

namespace {

struct Ranking {
  const char* pipeline;
  const char* scheduler;
  int steps;  // the step count the ranking is stored under
  std::vector<int> entries;
};

using NamePairs = std::vector<std::pair<const char*, const char*>>;

// Ordinary caching, fidelity objective. The StableDiffusionPipeline / PNDMScheduler ranking holds
// 50 entries under 50 steps: PNDM in its PLMS form runs 51 model steps for 50 inference steps.
const std::vector<Ranking> kFidelityRankings = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 15,
     {12, 10, 8, 6, 13, 9, 5, 3, 7, 2, 11, 1, 4, 14}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     {24, 21, 19, 17, 15, 26, 13, 22, 11, 18, 9, 14, 7, 23, 10, 5, 16, 6, 3, 12, 2, 25, 4, 20, 1,
      8, 27}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     {47, 43, 40, 37, 34, 45, 32, 30, 28, 26, 39, 21, 36, 42, 17, 24, 33, 22, 19, 29, 14, 44, 25,
      38, 18, 12, 15, 10, 31, 23, 48, 8, 13, 5, 20, 9, 3, 41, 7, 27, 4, 11, 1, 46, 35, 6, 2, 16,
      49}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 100,
     {96, 93, 91, 89, 85, 83, 80, 77, 98, 75, 87, 73, 70, 67, 82, 62, 60, 53, 49, 52, 64, 57, 78,
      68, 71, 65, 46, 44, 41, 37, 35, 50, 55, 58, 94, 31, 47, 86, 74, 61, 33, 79, 39, 29, 42, 56,
      90, 27, 19, 66, 38, 22, 43, 72, 51, 95, 26, 32, 24, 30, 45, 84, 13, 16, 20, 9, 11, 59, 36,
      23, 76, 17, 15, 54, 88, 25, 6, 40, 69, 8, 18, 4, 28, 97, 12, 48, 1, 81, 7, 21, 3, 10, 92,
      63, 2, 34, 14, 5, 99}},
    {"StableDiffusionXLPipeline", "EulerDiscreteScheduler", 50,
     {38, 34, 40, 31, 36, 28, 42, 26, 22, 24, 44, 32, 29, 19, 46, 17, 21, 25, 13, 15, 35, 39, 43,
      11, 9, 18, 30, 7, 14, 5, 47, 23, 10, 3, 1, 37, 16, 6, 45, 27, 4, 41, 12, 48, 2, 33, 20, 8,
      49}},
    {"StableDiffusionXLPipeline", "DPMSolverMultistepScheduler", 50,
     {48, 45, 46, 43, 39, 41, 47, 36, 33, 42, 30, 38, 35, 20, 24, 27, 15, 32, 18, 22, 26, 29, 10,
      12, 16, 5, 7, 14, 21, 44, 3, 1, 37, 23, 9, 6, 31, 17, 11, 28, 2, 40, 8, 19, 34, 25, 4, 13,
      49}},
    {"StableDiffusionXLPipeline", "DPMSolverSinglestepScheduler", 50,
     {42, 38, 40, 30, 36, 34, 32, 44, 24, 28, 26, 46, 22, 20, 16, 41, 18, 14, 33, 48, 10, 12, 29,
      37, 8, 23, 19, 6, 27, 45, 4, 15, 35, 2, 21, 43, 13, 7, 1, 31, 9, 5, 17, 39, 47, 3, 25, 11,
      49}},
    {"StableDiffusionPipeline", "PNDMScheduler", 50,
     {38, 42, 44, 35, 48, 46, 40, 33, 30, 37, 28, 26, 47, 41, 32, 24, 45, 22, 29, 20, 36, 17, 19,
      25, 16, 13, 34, 23, 15, 43, 31, 12, 10, 21, 2, 7, 14, 6, 9, 39, 18, 3, 4, 8, 49, 11, 1, 5,
      27, 50}},
    {"SanaPipeline", "DPMSolverMultistepScheduler", 50,
     {42, 38, 45, 34, 36, 32, 40, 28, 47, 30, 43, 26, 23, 39, 35, 21, 25, 31, 46, 19, 6, 15, 41,
      10, 17, 12, 3, 8, 27, 22, 33, 48, 14, 18, 24, 11, 5, 37, 9, 20, 44, 4, 16, 29, 2, 7, 13, 1,
      49}},
    {"HunyuanVideoPipeline", "FlowMatchEulerDiscreteScheduler", 30,
     {24, 21, 26, 19, 17, 23, 15, 13, 28, 20, 11, 25, 16, 9, 14, 7, 22, 10, 5, 12, 3, 27, 6, 18,
      4, 1, 8, 2, 29}},
};

// Ordinary caching, quality objective.
const std::vector<Ranking> kQualityRankings = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     {2, 8, 4, 24, 16, 23, 19, 13, 25, 20, 10, 15, 12, 18, 21, 14, 26, 5, 9, 6, 1, 22, 3, 11, 17,
      7, 27}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     {42, 45, 34, 47, 48, 17, 39, 13, 28, 32, 31, 24, 29, 37, 36, 41, 30, 44, 33, 19, 22, 26, 14,
      23, 38, 10, 43, 21, 15, 9, 18, 7, 25, 11, 40, 3, 5, 6, 2, 16, 27, 46, 1, 8, 4, 35, 12, 20,
      49}},
};

// Midpoint caching, fidelity objective.
const std::vector<Ranking> kMidpointFidelityRankings = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     {21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 23, 20, 8, 12, 11, 4, 14, 5, 3, 6, 25, 17, 9, 2,
      1, 27}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     {23, 43, 42, 29, 39, 40, 22, 27, 33, 46, 36, 11, 37, 20, 17, 45, 48, 31, 26, 25, 34, 41, 14,
      16, 30, 32, 19, 47, 15, 35, 28, 24, 8, 12, 6, 13, 7, 3, 10, 38, 4, 5, 9, 44, 21, 18, 1, 2,
      49}},
};

// Midpoint caching, quality objective.
const std::vector<Ranking> kMidpointQualityRankings = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 28,
     {21, 24, 16, 26, 19, 22, 10, 13, 18, 15, 7, 8, 12, 5, 3, 23, 20, 11, 14, 4, 6, 25, 17, 9, 2,
      1, 27}},
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler", 50,
     {23, 43, 42, 29, 39, 40, 22, 27, 33, 46, 36, 11, 37, 20, 17, 45, 48, 31, 26, 25, 34, 41, 14,
      16, 30, 32, 19, 47, 15, 35, 24, 8, 12, 6, 4, 10, 28, 7, 3, 13, 38, 5, 9, 44, 21, 18, 1, 2,
      49}},
};

// Defaults of the ordinary fidelity set. A scheduler shared by several pipelines leads to the one
// it was tuned on: DPMSolverMultistepScheduler to SanaPipeline (not StableDiffusionXLPipeline),
// FlowMatchEulerDiscreteScheduler to FluxPipeline (not HunyuanVideoPipeline).
const NamePairs kFidelitySchedulerForModel = {
    {"FluxPipeline", "FlowMatchEulerDiscreteScheduler"},
    {"StableDiffusionXLPipeline", "EulerDiscreteScheduler"},
    {"StableDiffusionPipeline", "PNDMScheduler"},
    {"SanaPipeline", "DPMSolverMultistepScheduler"},
    {"HunyuanVideoPipeline", "FlowMatchEulerDiscreteScheduler"},
};

const NamePairs kFidelityModelForScheduler = {
    {"FlowMatchEulerDiscreteScheduler", "FluxPipeline"},
    {"EulerDiscreteScheduler", "StableDiffusionXLPipeline"},
    {"DPMSolverSinglestepScheduler", "StableDiffusionXLPipeline"},
    {"PNDMScheduler", "StableDiffusionPipeline"},
    {"DPMSolverMultistepScheduler", "SanaPipeline"},
};

// The quality and midpoint sets know Flux only.
const NamePairs kFluxSchedulerForModel = {{"FluxPipeline", "FlowMatchEulerDiscreteScheduler"}};
const NamePairs kFluxModelForScheduler = {{"FlowMatchEulerDiscreteScheduler", "FluxPipeline"}};

struct TableSet {
  const char* prefix;  // of the four exported names
  const std::vector<Ranking>& rankings;
  const NamePairs& scheduler_for_model;
  const NamePairs& model_for_scheduler;
  const char* default_scheduler;
};

const TableSet kTableSets[] = {
    {"FIDELITY_", kFidelityRankings, kFidelitySchedulerForModel, kFidelityModelForScheduler,
     "EulerDiscreteScheduler"},
    {"QUALITY_", kQualityRankings, kFluxSchedulerForModel, kFluxModelForScheduler,
     "FlowMatchEulerDiscreteScheduler"},
    {"MIDPOINT_FIDELITY_", kMidpointFidelityRankings, kFluxSchedulerForModel,
     kFluxModelForScheduler, "FlowMatchEulerDiscreteScheduler"},
    {"MIDPOINT_QUALITY_", kMidpointQualityRankings, kFluxSchedulerForModel,
     kFluxModelForScheduler, "FlowMatchEulerDiscreteScheduler"},
};

// Returns mapping[key], inserting a new empty dict when the key is absent.
py::dict child(py::dict& mapping, const char* key) {
  py::str name(key);
  if (!mapping.contains(name)) mapping[name] = py::dict();
  return mapping[name].cast<py::dict>();
}

py::dict rankings_dict(const std::vector<Ranking>& rankings) {
  py::dict by_pipeline;
  for (const Ranking& ranking : rankings) {
    py::dict by_scheduler = child(by_pipeline, ranking.pipeline);
    py::dict by_steps = child(by_scheduler, ranking.scheduler);
    py::list entries;
    for (int step : ranking.entries) entries.append(py::int_(step));
    by_steps[py::int_(ranking.steps)] = entries;
  }
  return by_pipeline;
}

py::dict names_dict(const NamePairs& pairs) {
  py::dict out;
  for (const auto& [key, value] : pairs) out[py::str(key)] = py::str(value);
  return out;
}

}  // namespace

PLIXA_MODULE(cache_ranking, m) {
  m.doc() = "Preset step rankings of the speed-target schedule, with their default entries.";
  // Each exported name gets its own objects, so sets that share contents never alias.
  for (const TableSet& set : kTableSets) {
    std::string prefix(set.prefix);
    m.attr((prefix + "CACHE_RANKINGS").c_str()) = rankings_dict(set.rankings);
    m.attr((prefix + "DEFAULT_SCHEDULER_FOR_MODEL").c_str()) = names_dict(set.scheduler_for_model);
    m.attr((prefix + "DEFAULT_MODEL_FOR_SCHEDULER").c_str()) = names_dict(set.model_for_scheduler);
    m.attr((prefix + "DEFAULT_SCHEDULER").c_str()) = py::str(set.default_scheduler);
  }
}
