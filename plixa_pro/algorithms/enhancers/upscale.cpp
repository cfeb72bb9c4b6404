// RealESRGANEnhancer ("realesrgan_upscale"): every image a diffusers image pipeline returns comes
// back four times as wide and as high, upscaled by a Real-ESRGAN network (RRDBNet with the published
// RealESRGAN_x4plus weights). The pipeline's components are untouched; a wrapper on its call upscales
// the finished images, whatever their output type (PIL images, NumPy arrays or tensors).
//
// The weights are fetched at each application into a temporary folder inside the configuration's
// cache directory and checked against their published SHA-256 before anything reads them: a file
// that does not match is deleted and refused, and the pipeline is left as it was. They are read as
// weights only (no pickled code runs), and the folder is gone when the application ends; the loaded
// network lives on in the upsampler.
//
// The super-resolution libraries are loaded by import_algorithm_packages only. basicsr imports
// `rgb_to_grayscale` from torchvision.transforms.functional_tensor, a module that newer torchvision
// releases no longer ship; where importing it fails, a module of that name holding torchvision's
// current function is put in its place in the interpreter's module table.
#include "plixa_pro/algorithms/enhancers/pipe_call_switch.hpp"
#include "plixa_pro/algorithms/frame.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;
using plixa::algorithms::Hyperparameter;
using plixa::algorithms::ModuleNames;
using plixa::algorithms::read;

namespace {

// Default download location for the weights, used by `_attach_upscaler` when the call gives no
// `weights_url`, and exported unchanged as the module attribute `WEIGHTS_URL`.
constexpr const char* kWeightsUrl =
    "https://github.com/xinntao/Real-ESRGAN/releases/download/v0.1.0/RealESRGAN_x4plus.pth";
// The published RealESRGAN_x4plus.pth (67,040,989 bytes).
constexpr const char* kWeightsSha256 = "4fa0d38905f75ac06eb49a7951b426670021be3018265fd191d2125df9d682f1";
// The module name `import_algorithm_packages` tries to import, and puts into `sys.modules` itself
// when that import raises ImportError, so that basicsr's later import of it succeeds.
constexpr const char* kAliasName = "torchvision.transforms.functional_tensor";

// Builds a ConfigSpace Constant named `name`. `value` is a plain function pointer, so the lambdas
// passed in must be captureless. It is called at every build, so each `get_hyperparameters` call
// gets a fresh value object. `name` must outlive the declaration, which the string literals used
// here do.
Hyperparameter constant(const char* name, py::object (*value)()) {
  return Hyperparameter::custom(
      [name, value](const ModuleNames& names) { return names["Constant"](name, py::arg("value") = value()); });
}

// Plain C++ data at namespace scope. Every hyperparameter is a Constant, so a configuration holds
// one value for each. Of them, `_attach_upscaler` reads netscale, tile, tile_pad, pre_pad and
// fp32. `Constant` comes from ConfigSpace, which ModuleNames binds only on first use.
// `is_diffusers_pipeline` is bound when the module loads and serves the model check.
const Declaration kUpscale =
    Declaration("enhancer", "realesrgan_upscale", "RealESRGANEnhancer",
                "Upscales every image a diffusers image pipeline returns four times with Real-ESRGAN (RRDBNet, "
                "RealESRGAN_x4plus weights).\n\nHyperparameters: outscale (output scaling factor), tile (tile size "
                "for large images; 0: no tiling), tile_pad (padding of each tile against boundary artefacts), "
                "pre_pad (padding added before processing), face_enhance (dedicated face enhancement), fp32 (full "
                "precision instead of half precision, which is used on CUDA only), netscale (scaling factor of the "
                "network).")
        .references({{"Paper", "https://arxiv.org/abs/2107.10833"}, {"GitHub", "https://github.com/xinntao/Real-ESRGAN"}})
        .runs_on({"cpu", "cuda", "accelerate"})
        .compatible({{"cacher", {"auto", "taylor_auto", "flux_block_cache", "periodic", "deepcache", "taylor", "fora",
                                 "adaptive"}},
                     {"distiller", {"hyper"}},
                     {"compiler", {"torch_compile", "stable_fast"}},
                     {"quantizer", {"hqq_diffusers", "diffusers_int8", "torchao", "fp8"}},
                     {"factorizer", {"qkv_diffusers"}}})
        .hyperparameters({constant("outscale", [] { return py::object(py::int_(4)); }),
                          constant("tile", [] { return py::object(py::int_(0)); }),
                          constant("tile_pad", [] { return py::object(py::int_(10)); }),
                          constant("pre_pad", [] { return py::object(py::int_(0)); }),
                          constant("face_enhance", [] { return py::object(py::bool_(false)); }),
                          constant("fp32", [] { return py::object(py::bool_(false)); }),
                          constant("netscale", [] { return py::object(py::int_(4)); })})
        .imports({{"ConfigSpace", {"Constant"}},
                  {"plixa.config.whittle_config", {"WhittleConfigPrefixWrapper"}},
                  {"plixa.engine.model_checks", {"is_diffusers_pipeline"}},
                  {"numpy", {"ndarray"}},
                  {"PIL.Image", {"Image"}}});

// The images of one call as Real-ESRGAN takes them: HxW(xC) arrays with values up to 255, colour
// channels in BGR order (it reads images the way OpenCV does). Swaps R and B, keeping alpha.
py::object swap_red_blue(py::handle np, py::object array) {
  // A 2-D array (H, W) has no channel axis, so there is nothing to reorder.
  if (py::int_(array.attr("ndim")).cast<int64_t>() != 3) return array;
  int64_t channels = py::tuple(array.attr("shape"))[2].cast<int64_t>();
  // One or two channels hold no colour triple to swap.
  if (channels < 3) return array;
  // The index list puts channels 2, 1, 0 first and keeps any further ones in place: 4 channels
  // give [2, 1, 0, 3], so alpha stays last. The permutation is its own inverse, so the same call
  // turns BGR output back into RGB.
  py::list order;
  for (int64_t i : {2, 1, 0}) order.append(py::int_(i));
  for (int64_t i = 3; i < channels; ++i) order.append(py::int_(i));
  // Indexing the last axis with a list yields a copy. `ascontiguousarray` makes it C-contiguous
  // before it reaches the upsampler.
  return np.attr("ascontiguousarray")(array[py::make_tuple(py::ellipsis(), order)]);
}

}  // namespace

PLIXA_MODULE(upscale, m) {
  m.doc() = "The Real-ESRGAN upscaling enhancer: every call's images come back four times as large.";
  // Binds the declared imports and the group base on the module. `names` reads them from the
  // module at each call, so the lambdas below see whatever the module holds at that time.
  Algorithm enhancer(m, kUpscale);
  ModuleNames names = enhancer.names();
  py::object np = import("numpy");
  py::object pil_image = import("PIL.Image");
  py::object torch = import("torch");
  m.attr("WEIGHTS_URL") = py::str(kWeightsUrl);
  m.attr("WEIGHTS_SHA256") = py::str(kWeightsSha256);

  ClassBuilder helper(
      m, "UpscaleHelper", {}, py::object(),
      "Wraps a diffusers pipeline's call: the images of every output are upscaled by `upsampler` (a RealESRGANer), "
      "in the output type the call asked for. Disabled after construction.");

  // The helper starts disabled, and `original_pipe_call` is captured here. `enable`, from
  // `def_pipe_call_switch`, later puts `_wrapped_pipe_call` on the model's call, and
  // `attach_helper` calls `enable` after pushing the helper.
  helper.def("__init__", "(self, model, upsampler)",
             "A disabled helper for `model` (whose call is captured now) upscaling with `upsampler`.", [](Call& c) {
               py::object self = c.self(), model = c["model"];
               self.attr("model") = model;
               self.attr("upsampler") = c["upsampler"];
               self.attr("original_pipe_call") = model.attr("__call__");
             });

  // One image through the upsampler, returned in the type it came in.
  helper.def(
      "_upscale_image", "(self, image)",
      "`image` upscaled: a PIL image as a PIL image, an HxWxC array (uint8, or floats in [0, 1]) as the same, a "
      "CxHxW tensor (floats in [0, 1]) as the same.",
      [np, pil_image, torch](Call& c) -> py::object {
        py::object self = c.self(), image = c["image"];
        py::object enhance = self.attr("upsampler").attr("enhance");
        // `enhance` returns a tuple whose first item is the upscaled array. Swapping before and
        // after the call means callers only ever see RGB order.
        auto run = [&](py::object pixels) {
          py::tuple result = enhance(swap_red_blue(np, std::move(pixels)));
          return swap_red_blue(np, result[0]);
        };
        // `np.array` of a PIL image gives HxW or HxWxC uint8, and `fromarray` rebuilds a PIL image
        // from the upscaled array.
        if (py::isinstance(image, pil_image.attr("Image"))) return pil_image.attr("fromarray")(run(np.attr("array")(image)));
        if (is_tensor(image)) {
          at::Tensor t = tensor_arg(image, "image");
          if (t.dim() != 3) throw py::value_error("An image tensor is (channels, height, width).");
          // The tensor is turned from CxHxW into HxWxC on the CPU as float32 and scaled to the
          // 0–255 range the upsampler works in; for example, 0.5 becomes 127.5.
          py::object pixels = py::cast(t.detach().permute({1, 2, 0}).to(at::kCPU, at::kFloat).mul(255.0)).attr("numpy")();
          at::Tensor out = tensor_arg(torch.attr("from_numpy")(run(pixels)), "image");
          // A single-channel result can come back 2-D. Adding a trailing axis lets the permute
          // back to CxHxW work.
          if (out.dim() == 2) out = out.unsqueeze(-1);
          // The result returns to the input's device and dtype and is scaled back down by 255.
          return py::cast(out.permute({2, 0, 1}).to(at::kFloat).div(255.0).to(t.device(), t.scalar_type()).contiguous());
        }
        if (py::isinstance(image, np.attr("ndarray"))) {
          bool floating = py::bool_(np.attr("issubdtype")(image.attr("dtype"), np.attr("floating")));
          // Integer arrays, such as uint8, go to the upsampler as they are.
          if (!floating) return run(image);
          // Float arrays in [0, 1] are scaled to float32 0–255. The result is cast back to the
          // input's dtype before dividing by 255, so the output keeps the input's float type.
          py::object out = run(image.attr("astype")(np.attr("float32")).attr("__mul__")(255.0));
          return out.attr("astype")(image.attr("dtype")).attr("__truediv__")(255.0);
        }
        throw py::type_error("Cannot upscale an image of type " + type_name(image) +
                             "; expected a PIL image, a NumPy array or a tensor.");
      });

  // A list or tuple comes back as a list. A tensor batch is stacked with `torch.stack`, and an
  // array batch with `np.stack`, except that an empty array batch is returned as it came.
  helper.def("_upscale_images", "(self, images)",
             "Every image of `images` upscaled: a list as a list, a batch array or tensor (images along the first "
             "axis) as a batch of the same kind.",
             [np, torch](Call& c) -> py::object {
               py::object self = c.self(), images = c["images"];
               py::list out;
               // Each image goes through `self._upscale_image` looked up on the instance, so a
               // replacement set on the helper is the one used.
               for (py::handle image : images) out.append(self.attr("_upscale_image")(image));
               if (is_tensor(images)) return torch.attr("stack")(out);
               if (py::isinstance(images, np.attr("ndarray"))) {
                 if (py::len(out) == 0) return images;
                 return np.attr("stack")(out);
               }
               return py::object(out);
             });

  helper.def("_wrapped_pipe_call", "(self, *args, **kwargs)",
             "Stands in for the model's call: runs it and returns its output with every image upscaled (a tuple "
             "output keeps the images first). An output that holds no images (latents, asked for with "
             "output_type='latent' by keyword or position) comes back unchanged; the first such call logs why at "
             "INFO.",
             [](Call& c) -> py::object {
               py::object self = c.self();
               // Calls the captured original call with this call's positional and keyword
               // arguments.
               py::object output = call_passing(self.attr("original_pipe_call"), {}, c);
               // A non-empty tuple output carries the images in its first slot. An empty tuple
               // falls through to the `images` attribute check.
               bool as_tuple = py::isinstance<py::tuple>(output) && py::len(output) > 0;
               // With neither a tuple nor `images`, the output is returned untouched and the skip
               // is logged, once per helper, through `_skip_noted`.
               if (!as_tuple && !py::hasattr(output, "images")) {
                 plixa::enhancers::note_skipped(self, "realesrgan_upscale",
                                                "its output has no images but is " + type_name(output));
                 return output;
               }
               py::object images = as_tuple ? py::object(py::tuple(output)[0]) : py::object(output.attr("images"));
               bool sequence = py::isinstance<py::list>(images) || py::isinstance<py::tuple>(images);
               // An empty list or tuple returns without a log. `holds_images` would reject it and
               // note a skip.
               if (sequence && py::len(images) == 0) return output;  // nothing to upscale
               // Skips when `output_type` is "latent", whether it is given by keyword, by position
               // or by the signature's default, or when the images are of a form the enhancers do
               // not take.
               std::string reason = plixa::enhancers::skip_reason(self, c, images);
               if (!reason.empty()) {
                 plixa::enhancers::note_skipped(self, "realesrgan_upscale", reason);
                 return output;
               }
               // A tuple cannot be changed in place, so it is rebuilt with the upscaled images
               // first and every other item kept.
               if (as_tuple) {
                 py::list items(output);
                 items[0] = self.attr("_upscale_images")(images);
                 return py::object(py::tuple(items));
               }
               // An output object with `images` is changed in place and returned as the same
               // object.
               output.attr("images") = self.attr("_upscale_images")(images);
               return output;
             });

  plixa::enhancers::def_pipe_call_switch(helper);
  helper.finish();

  def_function(m, "_verified_weights", "(path, sha256)",
               "`path` when the file's SHA-256 is `sha256`; otherwise the file is deleted and ValueError raised.",
               [](Call& c) {
                 py::object path = c["path"];
                 // `expected` is compared as an exact string with `hexdigest()`, which is
                 // lowercase hex, so the hash must be given in lowercase.
                 std::string expected = exact_str(c["sha256"], "sha256");
                 py::object digest = py::module_::import("hashlib").attr("sha256")();
                 {
                   py::object file = py::module_::import("builtins").attr("open")(path, "rb");
                   try {
                     while (true) {
                       // The file is read in 1 MiB chunks (1 << 20 = 1,048,576 bytes). The
                       // 67,040,989-byte file takes 64 reads with data, then one empty read that
                       // ends the loop.
                       py::bytes chunk = file.attr("read")(1 << 20);
                       if (py::len(chunk) == 0) break;
                       digest.attr("update")(chunk);
                     }
                   } catch (...) {
                     file.attr("close")();
                     throw;
                   }
                   file.attr("close")();
                 }
                 std::string actual = py::str(digest.attr("hexdigest")());
                 if (actual != expected) {
                   // The mismatched file is removed before raising, so nothing later can load it
                   // from the folder.
                   py::module_::import("os").attr("remove")(path);
                   throw py::value_error("The Real-ESRGAN weights at " + py::str(path).cast<std::string>() +
                                         " have SHA-256 " + actual + ", not the published " + expected +
                                         "; the file was deleted and nothing was loaded.");
                 }
                 return path;
               });

  def_function(
      m, "_attach_upscaler", "(model, whittle_config, *, weights_url=None, weights_sha256=None)",
      "Builds the upsampler with the weights fetched from `weights_url` (refused unless their SHA-256 is "
      "`weights_sha256`; by default the published RealESRGAN_x4plus weights and their hash) and attaches an enabled UpscaleHelper as the model's `upscale_helper`.",
      [names, torch](Call& c) {
        py::object model = c["model"], config = c["whittle_config"];
        std::string url = c.present("weights_url") ? exact_str(c["weights_url"], "weights_url") : kWeightsUrl;
        std::string sha256 =
            c.present("weights_sha256") ? exact_str(c["weights_sha256"], "weights_sha256") : kWeightsSha256;
        // A fresh instance runs `import_algorithm_packages`. This puts the torchvision module
        // alias in place before realesrgan and basicsr are imported, and returns their classes by
        // name.
        py::dict packages = names["RealESRGANEnhancer"]().attr("import_algorithm_packages")();
        // These arguments give the RRDBNet architecture of the x4plus weights. The strict load
        // below fails if any key or shape differs.
        py::object network = packages["RRDBNet"](py::arg("num_in_ch") = 3, py::arg("num_out_ch") = 3,
                                                 py::arg("num_feat") = 64, py::arg("num_block") = 23,
                                                 py::arg("num_grow_ch") = 32, py::arg("scale") = 4);
        py::object netscale = read(config, "netscale");
        // The cache directory, with any missing parents, is created first, because
        // `TemporaryDirectory` needs an existing `dir`.
        py::object cache_dir = import("pathlib", "Path")(py::str(read(config, "cache_dir")));
        cache_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        py::object folder = import("tempfile", "TemporaryDirectory")(py::arg("dir") = cache_dir);
        py::object upsampler;
        try {
          py::object path = packages["load_file_from_url"](url, py::arg("model_dir") = folder.attr("name"),
                                                           py::arg("progress") = true);
          // The hash is checked before `torch.load` or the upsampler reads the file.
          path = names["_verified_weights"](path, sha256);
          // weights only: a tensor dict, no pickled code; the upsampler then loads the verified file
          py::dict state = torch.attr("load")(path, py::arg("map_location") = "cpu", py::arg("weights_only") = true);
          // A checkpoint holds its weights under `params_ema` or `params`, and `params_ema` is
          // preferred when both are present.
          py::object key = state.contains("params_ema") ? py::str("params_ema") : py::str("params");
          network.attr("load_state_dict")(state[key], py::arg("strict") = true);
          bool fp32 = py::bool_(read(config, "fp32"));
          // half precision is a GPU format: on the CPU it is two orders of magnitude slower
          bool half = !fp32 && py::bool_(torch.attr("cuda").attr("is_available")());
          // `model_path` names a file inside the temporary folder. Cleanup deletes that folder
          // right after construction, and the upsampler keeps the already loaded network.
          upsampler = packages["RealESRGANer"](
              py::arg("scale") = netscale, py::arg("model_path") = path, py::arg("model") = network,
              py::arg("tile") = read(config, "tile"), py::arg("tile_pad") = read(config, "tile_pad"),
              py::arg("pre_pad") = read(config, "pre_pad"), py::arg("half") = half, py::arg("gpu_id") = 0);
        } catch (...) {
          // On any failure the folder is removed and the error rethrown. The model is untouched,
          // since attaching comes later.
          folder.attr("cleanup")();
          throw;
        }
        folder.attr("cleanup")();
        py::object cls = names["UpscaleHelper"];
        // `attach_helper` disables any earlier `upscale_helper` before the new one is built and
        // enables it again if building fails. Otherwise the new helper is pushed on the helper
        // stack and enabled.
        plixa::algorithms::attach_helper(model, "upscale_helper", [&] { return cls(model, upsampler); });
      });

  // Video pipelines are refused. `Algorithm::finish` also makes this check return False for a
  // PlixaModel.
  enhancer.model_check(
      [names](Call& c) { return names["is_diffusers_pipeline"](c["model"], py::arg("include_video") = false); },
      "True for a diffusers image pipeline (video pipelines are refused).");

  enhancer.import_packages(
      [](Call&) {
        py::object sys_modules = import("sys", "modules");
        try {
          py::module_::import(kAliasName);
        } catch (py::error_already_set& e) {
          // Only ImportError leads to the alias; any other import error propagates.
          if (!e.matches(PyExc_ImportError)) throw;
          py::object rgb_to_grayscale = import("torchvision.transforms.functional", "rgb_to_grayscale");
          // The alias module holds only `rgb_to_grayscale`, which is torchvision's current
          // function.
          py::object alias = import("types", "ModuleType")(kAliasName);
          alias.attr("rgb_to_grayscale") = rgb_to_grayscale;
          sys_modules[py::str(kAliasName)] = alias;
        }
        py::dict out;
        out["RealESRGANer"] = import("realesrgan", "RealESRGANer");
        out["RRDBNet"] = import("basicsr.archs.rrdbnet_arch", "RRDBNet");
        out["load_file_from_url"] = import("basicsr.utils.download_util", "load_file_from_url");
        return out;
      },
      "Loads the super-resolution libraries (with torchvision's old `functional_tensor` module name standing in for "
      "its current one where it is gone) and returns RealESRGANer, RRDBNet and load_file_from_url by name.");

  // The upscaler is attached to `model` in place, and the same object is returned.
  // `_attach_upscaler` is looked up on the module at each call.
  enhancer.apply(
      [names](Call& c) {
        py::object model = c["model"];
        names["_attach_upscaler"](model, c["whittle_config"]);
        return model;
      },
      "Builds the upsampler (weights fetched into a temporary folder in the cache directory, checked against their "
      "published SHA-256, deleted afterwards) and attaches an enabled UpscaleHelper as the pipeline's "
      "`upscale_helper` (replacing an earlier one); returns the pipeline.");

  // Creates RealESRGANEnhancer derived from the enhancer group's base. `finish` throws if no
  // `_apply` was set.
  enhancer.finish();
}
