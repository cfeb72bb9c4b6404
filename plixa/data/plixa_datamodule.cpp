// PlixaDataModule: the data of a whittle run (the configuration's `data`): training, validation and
// test datasets served through torch DataLoaders with one collate function.
//
// Without a collate function of its own the module collates by what the items are:
//   - text-to-image items, (caption, image) or {"text"|"caption"|"prompt": ..., "image": ...}, give
//     (list of captions, image tensor with the batch first), the images in the requested output
//     format ("normalized": float in [-1, 1], as a diffusers VAE encodes; "unnormalized": float in
//     [0, 1]; "int": uint8 in [0, 255]); an image is a tensor (channels first; uint8 in [0, 255] or
//     float in [0, 1]), a numpy array (height, width, channels) or a PIL image;
//   - caption items (str) give the list of captions;
//   - anything else goes to torch's default_collate.
// A collate function of the user's own gets the output format when it declares `output_format`.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// Python objects imported once at module initialization and reused by the helpers below, so each
// batch or loader call avoids a fresh import.
struct Shared {
  py::object torch;
  py::object DataLoader;
  py::object default_collate;
  py::object partial;
  py::object signature;
  py::object numpy_array;  // numpy.array: copies, so the tensor owns writable memory
  py::object collate;  // this module's collate function
};
// Stays null until the module initialization creates it; every helper below dereferences it, so
// none may run before that point.
Shared* shared = nullptr;

// Only these three strings pass output_format_arg; formatted returns the images unchanged for any
// format other than "normalized" or "int".
constexpr const char* kOutputFormats[] = {"normalized", "unnormalized", "int"};
// Searched in this order, and the first key holding a str wins: {"text": 3, "caption": "a cat",
// "image": img} yields the caption "a cat".
constexpr const char* kCaptionKeys[] = {"text", "caption", "prompt"};

// The comparison is exact and case-sensitive, so "Normalized" raises a ValueError.
std::string output_format_arg(py::handle value) {
  std::string format = exact_str(value, "output_format");
  for (const char* known : kOutputFormats)
    if (format == known) return format;
  throw py::value_error("Unknown output_format '" + format + "'; expected 'normalized', 'unnormalized' or 'int'.");
}

// An image as a float tensor in [0, 1], channels first.
at::Tensor image_tensor(py::handle image) {
  at::Tensor t;
  // A tensor is used in its own layout and is never permuted, so it must already be channels
  // first.
  if (is_tensor(image)) {
    t = tensor_arg(image, "image");
  } else {
    py::object array = py::reinterpret_borrow<py::object>(image);
    // A PIL image is recognised by having both convert and size; converting to RGB gives grayscale
    // or RGBA images three channels.
    if (py::hasattr(image, "convert") && py::hasattr(image, "size"))  // a PIL image
      array = image.attr("convert")("RGB");
    else if (!py::hasattr(image, "__array__"))
      throw py::type_error("A text-to-image item holds its image as a tensor, a numpy array or a PIL image, got " +
                           type_name(image) + ".");
    t = tensor_arg(shared->torch.attr("as_tensor")(shared->numpy_array(array)), "image");
    // Only arrays and PIL images are permuted, from (H, W, C) to (C, H, W); a 2-D array is left as
    // is and gains its channel axis below.
    if (t.dim() == 3) t = t.permute({2, 0, 1});  // height, width, channels
  }
  // A grayscale (H, W) image becomes (1, H, W).
  if (t.dim() == 2) t = t.unsqueeze(0);
  if (t.dim() != 3)
    throw py::value_error("Expected an image with channels, height and width, got a tensor of " +
                          std::to_string(t.dim()) + " dimensions.");
  // uint8 values are scaled into [0, 1], so 255 becomes 1.0 and 128 becomes about 0.502.
  if (t.scalar_type() == at::kByte) return t.to(at::kFloat).div(255.0);
  // Integer types other than uint8, such as int64, are rejected rather than scaled.
  if (!t.is_floating_point())
    throw py::type_error("Expected uint8 or floating-point image values, got " + std::string(c10::toString(t.scalar_type())) +
                         ".");
  // Floating images are cast to float32 but not clamped, so they are taken to be in [0, 1]
  // already.
  return t.to(at::kFloat);
}

// The input is float in [0, 1]. "normalized" maps 0 to -1, 0.5 to 0 and 1 to 1. "int" maps 0.5 to
// 127.5, which rounds to 128; the clamp makes an out-of-range value such as 1.2 give 255.
at::Tensor formatted(const at::Tensor& images, const std::string& format) {
  if (format == "normalized") return images.mul(2.0).sub(1.0);
  if (format == "int") return images.mul(255.0).round().clamp(0, 255).to(at::kByte);
  return images;
}

// (caption, image) of one text-to-image item, or nothing when the item is not one.
std::optional<std::pair<py::object, py::object>> text_image(py::handle item) {
  // A sequence counts only when it has exactly two elements and the first is a str; the second
  // element is checked later, by image_tensor.
  if (py::isinstance<py::tuple>(item) || py::isinstance<py::list>(item)) {
    if (py::len(item) == 2 && py::isinstance<py::str>(item[py::int_(0)]))
      return std::make_pair(py::object(item[py::int_(0)]), py::object(item[py::int_(1)]));
    return std::nullopt;
  }
  // A mapping needs an "image" key and a str under one of the caption keys; otherwise it is not a
  // text-to-image item.
  if (is_mapping(item)) {
    std::optional<py::object> image = find_item(item, py::str("image"));
    if (!image) return std::nullopt;
    for (const char* key : kCaptionKeys)
      if (std::optional<py::object> caption = find_item(item, py::str(key)))
        if (py::isinstance<py::str>(*caption)) return std::make_pair(*caption, *image);
  }
  return std::nullopt;
}

// The first item decides the kind of batch, and every other item must be of that same kind.
py::object collate(py::handle items, const std::string& format) {
  py::list batch = new_list(items);
  if (py::len(batch) == 0) throw py::value_error("Cannot collate an empty batch.");
  py::object first = batch[0];
  // A batch of captions is returned as a list, with each element checked to be a str.
  if (py::isinstance<py::str>(first)) {
    for (py::handle caption : batch)
      if (!py::isinstance<py::str>(caption)) raise_type("caption", "str", caption);
    return std::move(batch);
  }
  if (text_image(first)) {
    py::list captions;
    std::vector<at::Tensor> images;
    for (py::handle entry : batch) {
      auto pair = text_image(entry);
      // A non-matching entry after a text-to-image first item raises, rather than falling back to
      // default_collate.
      if (!pair) throw py::type_error("A batch mixes text-to-image items with " + type_name(entry) + " items.");
      captions.append(pair->first);
      images.push_back(image_tensor(pair->second));
    }
    // at::stack needs equal image shapes: two (3, 64, 64) images give a (2, 3, 64, 64) batch,
    // while mixed sizes raise.
    return py::make_tuple(captions, formatted(at::stack(images), format));
  }
  // output_format has no effect on items collated here.
  return shared->default_collate(batch);
}

// inspect.signature raises ValueError or TypeError for callables whose signature cannot be read,
// and those count as not declaring. Only a named parameter counts, so fn(batch, **kw) is not
// passed the format.
bool declares(py::handle fn, const char* name) {
  try {
    return py::bool_(shared->signature(fn).attr("parameters").contains(name));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
    throw;
  }
}

// A DataLoader over the module's dataset `which` ("train", "val", "test").
py::object loader(Call& c, const char* which, bool shuffle) {
  py::object self = c.self();
  // The format is validated before the dataset is looked up, so a bad format raises even when the
  // dataset is missing.
  std::string format = output_format_arg(c["output_format"]);
  py::object batch_size = c["batch_size"];
  // None means the batch size is decided later; 0 or a negative value raises.
  if (!batch_size.is_none() && exact_int(batch_size, "batch_size") <= 0)
    throw py::value_error("batch_size must be positive, got " + py::repr(batch_size).cast<std::string>() + ".");
  // The attribute is the split name plus "_ds": "val" reads val_ds.
  py::object dataset = self.attr((std::string(which) + "_ds").c_str());
  if (dataset.is_none())
    throw py::value_error(std::string("This data module has no ") +
                          (std::string(which) == "train" ? "training" : std::string(which) == "val" ? "validation" : "test") +
                          " dataset.");

  py::dict kwargs;
  py::object extra = self.attr("dataloader_args");
  // kwargs is a new dict, so the overrides below never alter the stored dataloader_args.
  for (auto entry : py::dict(extra)) kwargs[entry.first] = entry.second;
  // The precedence is an explicit batch_size, then dataloader_args' batch_size, then 1.
  if (!batch_size.is_none()) kwargs["batch_size"] = batch_size;
  else if (!kwargs.contains("batch_size")) kwargs["batch_size"] = py::int_(1);
  // DataLoader refuses shuffle together with a sampler or batch_sampler. When shuffling is
  // requested, any shuffle in dataloader_args is overwritten with True; for val and test it is
  // kept.
  if (shuffle && !kwargs.contains("sampler") && !kwargs.contains("batch_sampler")) kwargs["shuffle"] = py::bool_(true);
  if (c.present("generator")) kwargs["generator"] = c["generator"];
  py::object fn = self.attr("collate_fn");
  // The built-in collate always receives the format. A user function is wrapped only when declares
  // finds output_format, and is otherwise passed as given.
  if (fn.is_none()) fn = shared->partial(shared->collate, py::arg("output_format") = format);
  else if (declares(fn, "output_format")) fn = shared->partial(fn, py::arg("output_format") = format);
  kwargs["collate_fn"] = fn;
  return call_with(shared->DataLoader, py::make_tuple(dataset), kwargs);
}

}  // namespace

PLIXA_MODULE(plixa_datamodule, m) {
  m.doc() = "The framework's data module: datasets for training, validation and test, served through DataLoaders.";
  shared = new Shared();
  shared->torch = import("torch");
  shared->DataLoader = import("torch.utils.data", "DataLoader");
  shared->default_collate = import("torch.utils.data", "default_collate");
  shared->partial = import("functools", "partial");
  shared->signature = import("inspect", "signature");
  shared->numpy_array = import("numpy", "array");

  def_function(m, "collate", "(items, output_format='normalized')",
               "Joins a list of items into a batch: text-to-image items into (captions, images) with the images in "
               "`output_format` ('normalized' [-1, 1], 'unnormalized' [0, 1], 'int' uint8), captions into a list, "
               "anything else through torch's default_collate.",
               [](Call& c) { return collate(c["items"], output_format_arg(c["output_format"])); });
  // This is read back from the module after def_function, so the partial built in loader wraps the
  // function that Python sees.
  shared->collate = m.attr("collate");

  ClassBuilder module(m, "PlixaDataModule", {}, py::object(),
                      "The data of a whittle run: map-style datasets for training, validation and test, each served by "
                      "a DataLoader that joins items with `collate_fn` (by default `collate`, which turns (caption, "
                      "image) items into (captions, images) batches and caption items into caption lists) and takes "
                      "`dataloader_args` as further DataLoader arguments.");

  module.def("__init__", "(self, train_ds=None, val_ds=None, test_ds=None, collate_fn=None, dataloader_args=None)",
             "Data from three map-style datasets (any may be None when unused), a collate function (None for "
             "`collate`; one that declares `output_format` receives the format asked for) and further DataLoader "
             "arguments (num_workers, a default batch_size, ...).",
             [](Call& c) {
               py::object self = c.self();
               py::object args = c["dataloader_args"];
               // Both checks run before any attribute is set, so a bad argument leaves the
               // instance without data attributes.
               if (!args.is_none() && !is_mapping(args)) raise_type("dataloader_args", "mapping", args);
               py::object fn = c["collate_fn"];
               if (!fn.is_none() && !py::bool_(import("builtins", "callable")(fn)))
                 raise_type("collate_fn", "callable", fn);
               self.attr("train_ds") = c["train_ds"];
               self.attr("val_ds") = c["val_ds"];
               self.attr("test_ds") = c["test_ds"];
               self.attr("collate_fn") = fn;
               // None becomes an empty dict, so loader can always iterate over dataloader_args.
               self.attr("dataloader_args") = args.is_none() ? py::dict() : py::dict(args);
             });

  module.def("train_dataloader", "(self, batch_size=None, output_format='normalized', generator=None)",
             "A DataLoader over the training dataset that reshuffles at every pass, drawing from `generator` (a "
             "torch.Generator; runs with generators in the same state see the same order). `batch_size` None takes "
             "the one in dataloader_args, else 1.",
             [](Call& c) { return loader(c, "train", true); });
  module.def("val_dataloader", "(self, batch_size=None, output_format='normalized', generator=None)",
             "A DataLoader over the validation dataset, in dataset order.",
             [](Call& c) { return loader(c, "val", false); });
  module.def("test_dataloader", "(self, batch_size=None, output_format='normalized', generator=None)",
             "A DataLoader over the test dataset, in dataset order.", [](Call& c) { return loader(c, "test", false); });

  module.def("limit_datasets", "(self, limit)",
             "Keeps at most the first `limit` items (a positive int) of each dataset; datasets without a length "
             "are left whole.",
             [](Call& c) {
               py::object self = c.self();
               int64_t limit = exact_int(c["limit"], "limit");
               if (limit <= 0) throw py::value_error("limit must be positive, got " + std::to_string(limit) + ".");
               py::object Subset = import("torch.utils.data", "Subset");
               for (const char* name : {"train_ds", "val_ds", "test_ds"}) {
                 py::object ds = self.attr(name);
                 // Datasets without __len__, such as iterable datasets, are skipped because Subset
                 // needs indices.
                 if (ds.is_none() || !py::hasattr(ds, "__len__")) continue;
                 int64_t size = static_cast<int64_t>(py::len(ds));
                 // A dataset already within the limit is left as is, so repeating a call with the
                 // same limit changes nothing.
                 if (size <= limit) continue;
                 // Subset over range(limit) keeps the first items: 1000 items with limit 100 keep
                 // indices 0 through 99.
                 self.attr(name) = Subset(ds, import("builtins", "range")(limit));
               }
             });

  module.def("__repr__", "(self)", [](Call& c) {
    py::object self = c.self();
    std::string out = "PlixaDataModule(";
    const char* names[] = {"train_ds", "val_ds", "test_ds"};
    for (int i = 0; i < 3; ++i) {
      py::object ds = self.attr(names[i]);
      if (i) out += ", ";
      out += names[i];
      out += "=";
      if (ds.is_none()) {
        out += "None";
      } else {
        // len can raise for a dataset whose __len__ fails; the type name is shown in its place,
        // e.g. "PlixaDataModule(train_ds=1000 items, val_ds=None, test_ds=MyDataset)".
        try {
          out += std::to_string(py::len(ds)) + " items";
        } catch (py::error_already_set&) {
          out += type_name(ds);
        }
      }
    }
    return out + ")";
  });
  module.finish();
}
