// JanusZipARGenerator: ZipAR parallel decoding of the image tokens of transformers'
// JanusForConditionalGeneration.
//
// The model generates an H x W grid of image tokens in raster order, one language-model call per
// token. ZipAR exploits the spatial locality of images: a token hardly depends on the far end of
// the row above it. So row r + 1 starts as soon as row r has `window_size` tokens, and from then on
// every started row adds one token per call: the rows run as parallel decoding heads `window_size`
// columns apart, and an H x W grid takes W + (H - 1) * window_size calls instead of H * W.
//
// Every token keeps its raster position: its key and value sit at that position of a KV cache
// (RasterKVCache) and its rotary position is that position, so the model sees each token exactly
// where training put it. A call's queries attend, through a 4-D mask, to the prompt and to the
// tokens that exist, below their own position; the tokens of earlier rows that are not generated
// yet are masked out. The first token of a row is predicted, as in raster order, from the position
// of the previous row's last token; while that token does not exist yet the previous row's newest
// token stands in for it there, and the real token is written over the stand-in in the call after
// it is generated. With `window_size` at least W no row starts before the previous one ends, and
// the decoding is the model's own, call for call.
//
// Everything else is the model's own generation: its generation config and logits processors,
// classifier-free guidance over a conditional and an unconditional batch, greedy or sampled tokens.
#include "plixa_bridge/bridge.hpp"

#include <algorithm>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

LazyObject generation_mode("transformers.generation.utils", "GenerationMode");
LazyObject decoder_only_output("transformers.generation.utils", "GenerateDecoderOnlyOutput");
LazyObject processor_list("transformers.generation.logits_process", "LogitsProcessorList");
LazyObject cfg_processor("transformers.generation.logits_process", "ClassifierFreeGuidanceLogitsProcessor");

int64_t checked_window(py::handle value) {
  int64_t window = exact_int(value, "window_size");
  if (window < 1) throw py::value_error("`window_size` must be at least 1, got " + std::to_string(window) + ".");
  return window;
}

// One query of a language-model call: the token (by image index) fed at cache slot `slot`, and the
// grid row whose next token it predicts (-1: it only writes the real token over a stand-in).
struct Query {
  int64_t slot;
  int64_t token;
  int64_t row;
};

// The image-token grid of the model: rows and columns.
std::pair<int64_t, int64_t> grid_of(py::handle model) {
  int64_t tokens = exact_int(model.attr("model").attr("vision_model").attr("config").attr("num_image_tokens"),
                             "num_image_tokens");
  int64_t width = exact_int(model.attr("config").attr("vq_config").attr("num_patches"), "num_patches");
  if (tokens < 1 || width < 1 || tokens % width != 0)
    throw py::value_error("The model's " + std::to_string(tokens) + " image tokens do not form rows of " +
                          std::to_string(width) + " tokens.");
  return {tokens / width, width};
}

// The queries of the next call, given the tokens each row has so far (`done`) and the slots
// holding a stand-in (`proxy`, by image index); ordered by slot.
std::vector<Query> next_queries(const std::vector<int64_t>& done, std::vector<char>& proxy, int64_t width,
                                int64_t window, int64_t prompt) {
  std::vector<Query> out;
  int64_t rows = static_cast<int64_t>(done.size());
  int64_t lead = std::min(window, width);
  for (int64_t r = 0; r < rows; ++r) {
    int64_t c = done[r];
    if (c == width) {
      int64_t last = r * width + width - 1;  // the row's last token, at the slot that predicts row r + 1
      if (r + 1 < rows && proxy[last]) {
        proxy[last] = 0;
        out.push_back({prompt + last, last, -1});
      }
      continue;
    }
    if (c == 0) {
      if (r == 0 || done[r - 1] < lead) continue;
      int64_t index = r * width - 1;  // image index of the slot that predicts (r, 0)
      if (done[r - 1] == width) {
        out.push_back({prompt + index, index, r});
      } else {
        proxy[index] = 1;
        out.push_back({prompt + index, (r - 1) * width + done[r - 1] - 1, r});
      }
      continue;
    }
    int64_t index = r * width + c - 1;
    out.push_back({prompt + index, index, r});
  }
  std::sort(out.begin(), out.end(), [](const Query& a, const Query& b) { return a.slot < b.slot; });
  return out;
}

// What one language-model call needs: the (2B, 1, q, L) mask and the positions, and marks the
// real tokens among its queries as available to later calls.
at::Tensor call_mask(at::Tensor& available, const at::Tensor& slots, const at::Tensor& real_slots) {
  int64_t length = available.size(1);
  if (real_slots.numel() > 0) available.index_fill_(1, real_slots, true);
  at::Tensor keys = at::arange(length, slots.options()).unsqueeze(0);
  at::Tensor column = slots.unsqueeze(1);
  at::Tensor causal = keys.le(column);
  at::Tensor self_only = keys.eq(column);
  at::Tensor mask = available.unsqueeze(1).logical_and(causal.unsqueeze(0)).logical_or(self_only.unsqueeze(0));
  return mask.unsqueeze(1);
}

}  // namespace

PLIXA_MODULE(utils, m) {
  m.doc() = "JanusZipARGenerator: ZipAR parallel decoding of a Janus model's image tokens.";
  py::object log = import("plixa.logging", "plixa_logger");

  ClassBuilder cache(m, "RasterKVCache", {}, py::object(),
                     "A language model's KV cache whose entries sit at given positions: each call's keys and values "
                     "are written at the cache slots in `slots` (set before the call), and attention sees the whole "
                     "cache of `length` slots, masked by the caller.");
  cache.def("__init__", "(self, length)", "An empty cache of `length` slots (allocated at the first write per layer).",
            [](Call& c) {
              py::object self = c.self();
              int64_t length = exact_int(c["length"], "length");
              if (length < 1) throw py::value_error("`length` must be at least 1, got " + std::to_string(length) + ".");
              self.attr("length") = py::int_(length);
              self.attr("slots") = py::none();
              self.attr("keys") = py::list();
              self.attr("values") = py::list();
            });
  cache.def("update", "(self, key_states, value_states, layer_idx, *args, **kwargs)",
            "Writes the keys and values (batch, heads, queries, dim) of layer `layer_idx` at `slots` and returns the "
            "layer's whole keys and values.",
            [](Call& c) {
              py::object self = c.self();
              at::Tensor key = tensor_arg(c["key_states"], "key_states");
              at::Tensor value = tensor_arg(c["value_states"], "value_states");
              int64_t layer = exact_int(c["layer_idx"], "layer_idx");
              at::Tensor slots = tensor_arg(self.attr("slots"), "slots");
              py::list keys = self.attr("keys"), values = self.attr("values");
              int64_t length = exact_int(self.attr("length"), "length");
              if (key.dim() != 4 || value.dim() != 4 || key.size(2) != slots.numel() || value.size(2) != slots.numel())
                throw py::value_error("The keys and values of a call must be (batch, heads, queries, dim), one query "
                                      "per slot.");
              if (slots.numel() > 0 && (slots.min().item<int64_t>() < 0 || slots.max().item<int64_t>() >= length))
                throw py::index_error("A slot lies outside the cache of " + std::to_string(length) + " slots.");
              int64_t layers = static_cast<int64_t>(py::len(keys));
              if (layer < 0 || layer > layers) throw py::index_error("No cache layer " + std::to_string(layer) + ".");
              if (layer == layers) {
                keys.append(at::zeros({key.size(0), key.size(1), length, key.size(3)}, key.options()));
                values.append(at::zeros({value.size(0), value.size(1), length, value.size(3)}, value.options()));
              }
              at::Tensor k = tensor_arg(keys[layer], "keys"), v = tensor_arg(values[layer], "values");
              k.index_copy_(2, slots.to(k.device()), key);
              v.index_copy_(2, slots.to(v.device()), value);
              return py::make_tuple(k, v);
            });
  py::object kv_cache = cache.finish();

  ClassBuilder generator(
      m, "JanusZipARGenerator", {}, py::object(),
      "ZipAR parallel decoding for a Janus model (transformers' JanusForConditionalGeneration): once enabled, "
      "`model.generate(..., generation_mode=\"image\")` decodes the image-token rows in parallel, row r + 1 "
      "starting when row r has `window_size` tokens; text generation is left to the model. `disable` gives the "
      "model its own generation back.");

  generator.def("__init__", "(self, model, window_size=8)",
                "A disabled generator for `model`; `window_size` (an int of at least 1) is the number of token "
                "columns between two decoding heads.",
                [](Call& c) {
                  py::object self = c.self(), model = c["model"];
                  py::object window = c["window_size"];
                  checked_window(window);
                  if (!py::hasattr(model, "generate"))
                    throw py::type_error("ZipAR decodes a model with `generate`; got " + type_name(model) + ".");
                  self.attr("model") = model;
                  self.attr("window_size") = window;
                  self.attr("model_generate") = model.attr("generate");
                  self.attr("enabled") = py::bool_(false);
                });

  generator.def("enable", "(self)",
                "Routes the model's image generation through ZipAR decoding; does nothing when already enabled.",
                [](Call& c) {
                  py::object self = c.self();
                  if (py::bool_(self.attr("enabled"))) return;
                  enable_wrapper(self, "_generate_wrapper", "model_generate", self.attr("model"), "generate",
                                 self.attr("_wrapped_generate"));
                  self.attr("enabled") = py::bool_(true);
                });

  generator.def("disable", "(self)", "Gives the model its own generation back; does nothing when not enabled.",
                [](Call& c) {
                  py::object self = c.self();
                  if (!py::bool_(self.attr("enabled"))) return;
                  disable_wrapper(self, "_generate_wrapper", self.attr("model"), "generate");
                  self.attr("enabled") = py::bool_(false);
                });

  generator.def("_wrapped_generate", "(self, *args, **kwargs)",
                "Stands in for the model's `generate`: image generation (generation_mode=\"image\") decodes with "
                "ZipAR, everything else goes to the model's own.",
                [](Call& c) {
                  py::object self = c.self();
                  const py::dict& kwargs = c.var_kwargs();
                  bool image = kwargs.contains("generation_mode") &&
                               py::str(kwargs["generation_mode"]).equal(py::str("image"));
                  if (!image) return call_passing(self.attr("model_generate"), {}, c);
                  return call_passing(self.attr("generate"), {}, c);
                });

  generator.def(
      "generate", "(self, inputs=None, attention_mask=None, logits_processor=None, **kwargs)",
      "Generates image tokens for the prompts `inputs` (token ids, batch x length) with ZipAR decoding: the "
      "model's generation config and logits processors, classifier-free guidance (guidance_scale, 5 when unset) "
      "and greedy or sampled tokens, as the model's own image generation. `attention_mask` defaults to all "
      "ones. Returns the (batch, image tokens) ids, or a GenerateDecoderOnlyOutput with them as `sequences` "
      "when `return_dict_in_generate` is set.",
      [log, kv_cache](Call& c) -> py::object {
        py::object self = c.self();
        py::object model = self.attr("model");
        int64_t window = checked_window(self.attr("window_size"));
        auto [rows, width] = grid_of(model);

        py::object torch = py::module_::import("torch");
        at::NoGradGuard no_grad;

        py::dict kwargs = c.var_kwargs().attr("copy")();
        if (kwargs.contains("generation_mode")) kwargs.attr("pop")("generation_mode");
        py::object given_config = kwargs.attr("pop")("generation_config", py::none());
        py::tuple prepared = model.attr("_prepare_generation_config")(given_config, **kwargs);
        py::object config = prepared[0];
        py::dict model_kwargs = prepared[1];

        py::object mode = config.attr("get_generation_mode")();
        py::handle modes = generation_mode.get();
        if (!mode.equal(modes.attr("SAMPLE")) && !mode.equal(modes.attr("GREEDY_SEARCH")))
          throw py::value_error(
              "Got incompatible mode for Image Generation, should be one of greedy or sampling. Ensure that beam "
              "search is de-activated by setting `num_beams=1`.");
        config.attr("validate")();
        model.attr("_validate_model_kwargs")(model_kwargs.attr("copy")());

        py::object processors = c["logits_processor"];
        if (processors.is_none()) processors = processor_list();
        model_kwargs["use_cache"] = py::bool_(true);
        if (config.attr("guidance_scale").is_none()) {
          log.attr("warning")("`guidance_scale` is required for CFG but not provided. Setting to default value of 5.");
          config.attr("guidance_scale") = py::int_(5);
        }
        model_kwargs["guidance_scale"] = config.attr("guidance_scale");

        py::tuple inputs = model.attr("_prepare_model_inputs")(c["inputs"], config.attr("bos_token_id"), model_kwargs);
        py::object input_ids = inputs[0];
        model_kwargs = inputs[2];
        at::Tensor ids = tensor_arg(input_ids, "inputs");
        if (ids.dim() != 2)
          throw py::value_error("Expected input ids of shape (batch_size, seq_len), but got " +
                                py::str(input_ids.attr("shape")).cast<std::string>() +
                                "; passing `inputs_embeds` is not supported.");
        py::object attention_mask = c["attention_mask"];
        bool has_mask = !attention_mask.is_none();
        model.attr("_prepare_special_tokens")(config, has_mask, py::arg("device") = input_ids.attr("device"));
        if (!has_mask) attention_mask = torch.attr("ones_like")(input_ids);

        py::object guidance = config.attr("guidance_scale");
        bool guided = !guidance.is_none() && real_number(guidance, "guidance_scale") > 1.0;
        if (guided) {
          processors.attr("append")(cfg_processor(guidance));
          config.attr("guidance_scale") = py::none();
        }
        processors = model.attr("_get_logits_processor")(
            py::arg("generation_config") = config, py::arg("input_ids_seq_length") = ids.size(1),
            py::arg("encoder_input_ids") = input_ids, py::arg("prefix_allowed_tokens_fn") = py::none(),
            py::arg("logits_processor") = processors, py::arg("device") = input_ids.attr("device"));

        py::tuple expanded = model.attr("_expand_inputs_for_generation")(
            py::arg("input_ids") = input_ids, py::arg("attention_mask") = attention_mask,
            py::arg("expand_size") = config.attr("num_return_sequences"), **model_kwargs);
        input_ids = expanded[0];
        model_kwargs = expanded[1];
        ids = tensor_arg(input_ids, "inputs");
        at::Tensor prompt_mask = tensor_arg(model_kwargs["attention_mask"], "attention_mask");
        int64_t batch = ids.size(0), prompt = ids.size(1);
        if (prompt < 1) throw py::value_error("The prompt holds no token.");
        int64_t tokens = rows * width;

        // conditional and unconditional prompts; the unconditional one keeps only BOS and BOI
        at::Tensor doubled = ids.repeat({2, 1});
        at::Tensor unconditional = doubled.narrow(0, batch, batch);
        int64_t bos = exact_int(config.attr("bos_token_id"), "bos_token_id");
        int64_t boi = exact_int(config.attr("generation_kwargs")["boi_token_id"], "boi_token_id");
        int64_t pad = exact_int(config.attr("pad_token_id"), "pad_token_id");
        unconditional.masked_fill_(unconditional.ne(bos).logical_and(unconditional.ne(boi)), pad);
        py::object embeds = model.attr("get_input_embeddings")()(doubled);

        int64_t length = std::max<int64_t>(exact_int(config.attr("max_length"), "max_length"), tokens + prompt);
        py::object kv = kv_cache(length);
        at::Tensor available = at::zeros({2 * batch, length}, ids.options().dtype(at::kBool));
        available.narrow(1, 0, prompt).copy_(prompt_mask.repeat({2, 1}).ne(0));

        at::Tensor generated = at::zeros({batch, tokens}, ids.options());
        std::vector<int64_t> done(rows, 0);
        std::vector<char> proxy(tokens, 0);
        bool sample = py::bool_(config.attr("do_sample"));
        py::object language_model = model.attr("model").attr("language_model");
        py::object head = model.attr("model").attr("generation_head");

        // the first call reads the prompt and predicts the grid's first token
        // (the prompt's slots are available as its attention mask says: padding stays out)
        at::Tensor slots = at::arange(prompt, ids.options());
        at::Tensor real_slots = at::empty({0}, ids.options());
        std::vector<int64_t> head_rows{0};
        std::vector<int64_t> head_queries{prompt - 1};
        while (true) {
          at::Tensor mask = call_mask(available, slots, real_slots);
          kv.attr("slots") = slots;
          at::Tensor positions = slots.unsqueeze(0).expand({2 * batch, slots.numel()}).contiguous();
          py::object output = language_model(py::arg("inputs_embeds") = embeds, py::arg("attention_mask") = mask,
                                             py::arg("position_ids") = positions, py::arg("past_key_values") = kv,
                                             py::arg("use_cache") = true);
          at::Tensor hidden = tensor_arg(output.attr("last_hidden_state"), "last_hidden_state");
          int64_t heads = static_cast<int64_t>(head_queries.size());
          at::Tensor picked = hidden.index_select(1, at::tensor(head_queries, ids.options()).to(hidden.device()));
          at::Tensor scores = tensor_arg(head(picked), "scores");  // (2B, heads, vocab)
          int64_t vocab = scores.size(-1);
          if (!guided) scores = scores.narrow(0, 0, batch);       // the conditional half only
          scores = scores.reshape({-1, vocab});                    // conditional rows first, then unconditional
          py::object processed =
              processors(input_ids.attr("repeat_interleave")(heads, py::arg("dim") = 0), scores);
          at::Tensor next_scores = tensor_arg(processed, "scores");
          at::Tensor next;
          if (sample) {
            next = at::multinomial(at::softmax(next_scores, -1), 1).squeeze(-1);
          } else {
            next = next_scores.argmax(-1);
          }
          next = next.view({batch, heads}).to(generated.options());
          for (int64_t j = 0; j < heads; ++j) {
            int64_t r = head_rows[j];
            generated.select(1, r * width + done[r]).copy_(next.select(1, j));
            ++done[r];
          }
          if (std::all_of(done.begin(), done.end(), [width](int64_t d) { return d == width; })) break;

          std::vector<Query> queries = next_queries(done, proxy, width, window, prompt);
          std::vector<int64_t> slot_list, token_list, real_list;
          head_rows.clear();
          head_queries.clear();
          for (size_t i = 0; i < queries.size(); ++i) {
            const Query& q = queries[i];
            slot_list.push_back(q.slot);
            token_list.push_back(q.token);
            if (q.token == q.slot - prompt) real_list.push_back(q.slot);  // else a stand-in
            if (q.row >= 0) {
              head_rows.push_back(q.row);
              head_queries.push_back(static_cast<int64_t>(i));
            }
          }
          slots = at::tensor(slot_list, ids.options());
          real_slots = at::tensor(real_list, ids.options());
          at::Tensor fed = generated.index_select(1, at::tensor(token_list, ids.options()));
          embeds = model.attr("prepare_embeddings_for_image_generation")(at::cat({fed, fed}, 0));
        }

        if (py::bool_(config.attr("return_dict_in_generate"))) return decoder_only_output(py::arg("sequences") = generated);
        return py::cast(generated);
      });
  generator.finish();
}
