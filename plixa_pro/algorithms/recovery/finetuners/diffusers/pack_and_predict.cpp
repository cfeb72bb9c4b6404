// The denoiser call of fine-tuning, per pipeline family: from noisy latents in the VAE's layout,
// the unchanged result of the pipeline's encode_prompt and one timestep per batch element, to the
// denoiser's prediction in the latents' layout, so that it can be regressed onto the target.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Objects imported once at load and shared by the selector and both denoiser calls.
struct Shared {
  py::object Module;  // torch.nn.Module
  py::object torch;
  // This module's own name, given to make_method with each callable it builds.
  py::object module_name;
};
Shared* shared = nullptr;

// A missing attribute arrives here as None, which is not a Module, so it counts as absent.
bool is_module(py::handle value) { return py::isinstance(value, shared->Module); }

// Only tuple and list instances, including subclasses, are treated as encode_prompt results. Any
// other object is passed through as the embeddings themselves.
bool is_sequence(py::handle value) { return py::isinstance<py::tuple>(value) || py::isinstance<py::list>(value); }

// Flux-family pipelines run their transformer on 2x2-packed latent tokens and offer the packing.
bool packs_latents(py::handle pipeline) {
  // All three methods are needed, because the Flux call packs, builds position ids and unpacks.
  // Lacking any one of them rules the pipeline out.
  for (const char* name : {"_pack_latents", "_unpack_latents", "_prepare_latent_image_ids"})
    if (!py::hasattr(pipeline, name)) return false;
  return true;
}

// Enforces the (batch, channels, height, width) layout that both calls rely on; the Flux call also
// reads its sizes from the returned tensor.
at::Tensor latents_arg(py::handle value) {
  at::Tensor latents = tensor_arg(value, "noisy_latents");
  if (latents.dim() != 4)
    throw py::value_error("Expected noisy latents of shape (batch, channels, height, width), got " +
                          std::to_string(latents.dim()) + " dimensions.");
  return latents;
}

// SD-style UNet: encode_prompt gives (prompt_embeds, negative_prompt_embeds); training conditions on
// the first.
py::object unet_predict(Call& c) {
  py::object pipeline = c["pipeline"], noisy = c["noisy_latents"], encoded = c["encoder_hidden_states"];
  // Called only to validate the latents; the UNet receives the original object.
  latents_arg(noisy);
  py::object embeds = is_sequence(encoded) ? py::object(encoded[py::int_(0)]) : encoded;
  py::object unet = pipeline.attr("unet");
  // return_dict=False makes the UNet return a tuple whose first element is the prediction.
  py::object out = unet(noisy, c["timesteps"], py::arg("encoder_hidden_states") = embeds,
                        py::arg("return_dict") = false);
  return out[py::int_(0)];
}

// Flux: encode_prompt gives (prompt_embeds, pooled_prompt_embeds, text_ids). The latents are packed
// into 2x2 tokens with their position ids, the timesteps scaled to [0, 1] as the pipeline does, and a
// guidance-distilled transformer gets the neutral guidance 1.0; the prediction is unpacked again.
py::object flux_predict(Call& c) {
  py::object pipeline = c["pipeline"], noisy = c["noisy_latents"], encoded = c["encoder_hidden_states"];
  at::Tensor latents = latents_arg(noisy);
  // Elements beyond the third are ignored; fewer than three cannot supply text_ids.
  if (!is_sequence(encoded) || py::len(encoded) < 3)
    throw py::value_error("Expected the (prompt_embeds, pooled_prompt_embeds, text_ids) of a Flux encode_prompt, got " +
                          type_name(encoded) + ".");
  int64_t batch = latents.size(0), channels = latents.size(1), height = latents.size(2), width = latents.size(3);
  // Packing halves each side, so for example a 64x63 latent cannot be tiled into 2x2 tokens.
  if (height % 2 != 0 || width % 2 != 0)
    throw py::value_error("Flux packs latents in 2x2 tokens; latents of " + std::to_string(height) + "x" +
                          std::to_string(width) + " cannot be packed.");
  py::object scale_obj = pipeline.attr("vae_scale_factor");
  // Needed only to turn the latent size back into pixels for _unpack_latents.
  int64_t scale = exact_int(scale_obj, "vae_scale_factor");
  if (scale <= 0) throw py::value_error("The pipeline's vae_scale_factor must be positive.");
  py::object device = noisy.attr("device"), dtype = noisy.attr("dtype");
  py::object packed = pipeline.attr("_pack_latents")(noisy, batch, channels, height, width);
  py::object image_ids = pipeline.attr("_prepare_latent_image_ids")(batch, height / 2, width / 2, device, dtype);
  py::object transformer = pipeline.attr("transformer");
  py::object guidance = py::none();
  // A config without guidance_embeds counts as not guidance-distilled. In that case guidance stays
  // None.
  if (py::bool_(py::getattr(transformer.attr("config"), "guidance_embeds", py::bool_(false))))
    guidance = shared->torch.attr("full")(py::make_tuple(batch), 1.0, py::arg("device") = device,
                                          py::arg("dtype") = shared->torch.attr("float32"));
  // The timesteps are cast to the latents' dtype and then scaled, so that, for example, 500
  // becomes 0.5.
  py::object timestep = c["timesteps"].attr("to")(dtype).attr("__truediv__")(1000);
  py::object out = transformer(py::arg("hidden_states") = packed, py::arg("timestep") = timestep,
                               py::arg("guidance") = guidance, py::arg("pooled_projections") = encoded[py::int_(1)],
                               py::arg("encoder_hidden_states") = encoded[py::int_(0)],
                               py::arg("txt_ids") = encoded[py::int_(2)], py::arg("img_ids") = image_ids,
                               py::arg("return_dict") = false);
  // _unpack_latents expects the pixel size: 128x128 latents at a scale of 8 are passed as
  // 1024x1024.
  return pipeline.attr("_unpack_latents")(out[py::int_(0)], height * scale, width * scale, scale);
}

constexpr const char* kSpec = "(pipeline, noisy_latents, encoder_hidden_states, timesteps)";

}  // namespace

PLIXA_MODULE(pack_and_predict, m) {
  m.doc() = "The denoiser call of fine-tuning for each supported pipeline family.";
  shared = new Shared();
  shared->Module = import("torch.nn", "Module");
  shared->torch = import("torch");
  shared->module_name = m.attr("__name__");

  def_function(
      m, "get_pack_and_predict_fn", "(pipeline)",
      "The denoiser call for the pipeline's family, as fn(pipeline, noisy_latents, encoder_hidden_states, "
      "timesteps) -> prediction in the latents' layout: SD-style UNet pipelines (the UNet conditioned on the "
      "prompt embeddings) and Flux-family transformer pipelines (latents packed into 2x2 tokens and unpacked "
      "again). ValueError for any other pipeline.",
      [](Call& c) -> py::object {
        py::object pipeline = c["pipeline"];
        // The UNet is checked first, so a pipeline with both a UNet module and a transformer takes
        // the UNet path.
        py::object unet = py::getattr(pipeline, "unet", py::none());
        if (is_module(unet)) {
          py::object config = py::getattr(unet, "config", py::none());
          // A UNet without a config is treated as having no added conditions.
          py::object addition = config.is_none() ? py::none() : py::getattr(config, "addition_embed_type", py::none());
          if (!addition.is_none())
            throw py::value_error("Fine-tuning supports SD-style UNets; the UNet of " + type_name(pipeline) +
                                  " also takes added conditions ('" + py::str(addition).cast<std::string>() + "').");
          return make_method("unet_pack_and_predict", kSpec, unet_predict, shared->module_name);
        }
        py::object transformer = py::getattr(pipeline, "transformer", py::none());
        // A transformer module alone is not enough; the pipeline must also offer the three packing
        // methods.
        if (is_module(transformer) && packs_latents(pipeline))
          return make_method("flux_pack_and_predict", kSpec, flux_predict, shared->module_name);
        throw py::value_error("Fine-tuning has no denoiser call for " + type_name(pipeline) +
                              "; supported are SD-style UNet pipelines and Flux-family pipelines.");
      });
}
