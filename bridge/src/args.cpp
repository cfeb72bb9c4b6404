/*
 * Binds vectorcall arguments to a parameter list parsed from a Python-style signature string.
 * Signature parses text such as "(self, x, *args, k=1, **kw)" once, recording each parameter's
 * kind, literal default and interned name. Call then matches one call's positional array and
 * keyword names against it, raising the TypeError messages Python gives for too many, duplicate,
 * unexpected or missing arguments. Bound values sit in a slot array parallel to the parameters,
 * *args and **kwargs are built lazily on first request, and a lookup by name falls back to the
 * declared default or to keywords left undeclared.
 */
#include "plixa_bridge/args.hpp"
#include "plixa_bridge/fastcall.hpp"

namespace plixa::bridge {

namespace {

// Strips std::isspace whitespace from both ends; the unsigned char cast keeps bytes above 127 from
// reaching isspace as negative values.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Splits a parameter list on top-level commas (quotes and brackets respected).
std::vector<std::string> split_params(std::string_view body) {
  std::vector<std::string> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char ch = body[i];
    if (quote) {
      // Inside quotes a backslash skips the next character, so an escaped quote does not close the
      // string.
      if (ch == '\\') ++i;
      else if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') quote = ch;
    else if (ch == '(' || ch == '[' || ch == '{') ++depth;
    else if (ch == ')' || ch == ']' || ch == '}') --depth;
    else if (ch == ',' && depth == 0) {
      // Only a comma at depth 0 ends a parameter: the body "a, b=(1, 2)" splits into "a" and
      // "b=(1, 2)".
      out.push_back(trim(body.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string last = trim(body.substr(start));
  // An empty last piece is dropped, so "()" yields no parameters and a trailing comma adds none.
  if (!last.empty()) out.push_back(last);
  return out;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Joins as Python's missing-argument message does: ['a'] gives 'a', ['a', 'b'] gives 'a' and
    // 'b', and ['a', 'b', 'c'] gives 'a', 'b', and 'c'.
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

Signature::Signature(std::string display, std::string_view spec) : display_(std::move(display)) {
  std::string body = trim(spec);
  // Only the outer parentheses are required; the text between them is split into parameters.
  if (body.size() < 2 || body.front() != '(' || body.back() != ')')
    throw std::invalid_argument("signature must be parenthesised: " + body);
  text_ = body;
  // Set by a bare "*" or by "*name"; every later named parameter becomes keyword-only.
  bool keyword_only = false;
  py::object literal_eval;
  for (const std::string& token : split_params(std::string_view(body).substr(1, body.size() - 2))) {
    Param p;
    if (token == "*") {
      keyword_only = true;
      continue;
    }
    // "**" is tested before "*", since a "**kw" token also starts with "*".
    if (token.rfind("**", 0) == 0) {
      p.kind = Param::VAR_KEYWORD;
      p.name = trim(token.substr(2));
      var_keyword_ = static_cast<int>(params_.size());
    } else if (token.rfind("*", 0) == 0) {
      p.kind = Param::VAR_POSITIONAL;
      p.name = trim(token.substr(1));
      var_positional_ = static_cast<int>(params_.size());
      keyword_only = true;
    } else {
      size_t eq = token.find('=');
      p.kind = keyword_only ? Param::KEYWORD_ONLY : Param::POSITIONAL;
      p.name = trim(token.substr(0, eq));
      if (eq != std::string::npos) {
        if (!literal_eval) literal_eval = py::module_::import("ast").attr(PY_NAME("literal_eval"));
        // Defaults must be Python literals, e.g. "k=None" or "n=(1, 2)"; anything literal_eval
        // rejects raises while the signature is built.
        p.default_value = literal_eval(trim(token.substr(eq + 1)));
        p.has_default = true;
      }
      // Counts only named positional parameters; this is the number the too-many-arguments message
      // reports.
      if (p.kind == Param::POSITIONAL) ++max_positional_;
    }
    PyObject* name = nullptr;
    if (p.kind == Param::POSITIONAL || p.kind == Param::KEYWORD_ONLY) {
      name = PyUnicode_InternFromString(p.name.c_str());  // kept with the signature, for the process
      if (!name) throw py::error_already_set();
    }
    // interned_ stays parallel to params_, holding null for *args and **kwargs so their names
    // never match a keyword.
    interned_.push_back(name);
    params_.push_back(std::move(p));
  }
}

int Signature::index_of(PyObject* key) const {
  // A keyword name that is the same str object as the interned name matches by pointer; any other
  // str falls back to comparing UTF-8 text.
  for (size_t i = 0; i < interned_.size(); ++i)
    if (interned_[i] == key) return static_cast<int>(i);
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
  if (!utf8) throw py::error_already_set();
  return index_of(std::string_view(utf8, static_cast<size_t>(length)));
}

// Only named parameters are found; the names of *args and **kwargs give -1, so a keyword spelled
// like them goes to **kwargs or is rejected.
int Signature::index_of(std::string_view name) const {
  for (size_t i = 0; i < params_.size(); ++i) {
    const Param& p = params_[i];
    if ((p.kind == Param::POSITIONAL || p.kind == Param::KEYWORD_ONLY) && p.name == name)
      return static_cast<int>(i);
  }
  return -1;
}

Call::Call(const Signature& sig, PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject* owner)
    : sig_(&sig), owner_(owner), args_(args), nargs_(nargs), kwnames_(kwnames) {
  const auto& params = sig.params_;
  num_values_ = params.size();
  // Signatures of up to kInline parameters keep their values inside the Call, larger ones in the
  // vector; a null slot means the parameter was not passed.
  if (num_values_ <= kInline) {
    values_ = inline_values_;
  } else {
    more_values_.resize(num_values_);
    values_ = more_values_.data();
  }
  // positional arguments fill the positional parameters in order, the rest goes to *args
  size_t filled = 0;
  // Filling stops at the first non-positional parameter: with "(a, b, *rest)" and 4 positional
  // arguments, a and b are bound, first_var_arg_ becomes 2, and 2 arguments remain for *rest.
  for (size_t i = 0; i < params.size() && filled < nargs; ++i) {
    if (params[i].kind != Param::POSITIONAL) break;
    values_[i] = py::reinterpret_borrow<py::object>(args[filled++]);
  }
  first_var_arg_ = filled;
  // Leftover positional arguments without *args raise, e.g. "f() takes 2 positional arguments but
  // 3 were given".
  if (filled < nargs && sig.var_positional_ < 0) {
    throw py::type_error(sig.display_ + "() takes " + std::to_string(sig.max_positional_) +
                         " positional argument" + (sig.max_positional_ == 1 ? "" : "s") + " but " +
                         std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
  }
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  for (size_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    int idx = sig.index_of(key);
    if (idx >= 0) {
      // A keyword naming a slot that is already filled, for instance positionally, raises the
      // duplicate-value error.
      if (values_[idx])
        throw py::type_error(sig.display_ + "() got multiple values for argument '" + py::cast<std::string>(key) + "'");
      values_[idx] = py::reinterpret_borrow<py::object>(args[nargs + j]);
      forwardable_ = false;
    } else if (sig.var_keyword_ < 0) {
      throw py::type_error(sig.display_ + "() got an unexpected keyword argument '" + py::cast<std::string>(key) + "'");
    }
  }
  std::vector<std::string> missing_positional, missing_keyword;
  for (size_t k = 0; k < params.size(); ++k) {
    const Param& p = params[k];
    if (values_[k] || p.has_default) continue;
    if (p.kind == Param::POSITIONAL) missing_positional.push_back(p.name);
    if (p.kind == Param::KEYWORD_ONLY) missing_keyword.push_back(p.name);
  }
  // Missing positional parameters are reported ahead of keyword-only ones, so one error names one
  // group only.
  if (!missing_positional.empty() || !missing_keyword.empty()) {
    bool positional = !missing_positional.empty();
    const auto& names = positional ? missing_positional : missing_keyword;
    throw py::type_error(sig.display_ + "() missing " + std::to_string(names.size()) + " required " +
                         (positional ? "positional" : "keyword-only") + " argument" +
                         (names.size() == 1 ? "" : "s") + ": " + join_names(names));
  }
}

py::object Call::owner() const {
  // owner_ is the defining class's cell; a null pointer or a cell not yet filled throws
  // logic_error instead of returning None.
  PyObject* cls = owner_ ? PyCell_GET(owner_) : nullptr;
  if (!cls)
    throw std::logic_error(sig_->display_ + "() has no defining class: owner() and super() work in methods of a "
                           "finished class");
  return py::reinterpret_borrow<py::object>(cls);
}

py::object Call::super() const {
  py::object cls = owner();
  py::object first = self();
  if (!first) throw std::logic_error(sig_->display_ + "() takes no self: super() needs one");
  // The same as Python's super(cls, self): calls the super type with the owner class and the first
  // argument.
  PyObject* out = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls.ptr(),
                                               first.ptr(), nullptr);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

const py::tuple& Call::var_args() const {
  // Built once on first use from the positional arguments past the named ones, then cached;
  // PyTuple_SET_ITEM steals a reference, hence the borrow and release.
  if (!var_args_) {
    py::tuple out(nargs_ - first_var_arg_);
    for (size_t i = first_var_arg_; i < nargs_; ++i)
      PyTuple_SET_ITEM(out.ptr(), i - first_var_arg_, py::reinterpret_borrow<py::object>(args_[i]).release().ptr());
    var_args_ = std::move(out);
  }
  return *var_args_;
}

const py::dict& Call::var_kwargs() const {
  if (!var_kwargs_) {
    py::dict out;
    const size_t nkw = kwnames_ ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames_)) : 0;
    for (size_t j = 0; j < nkw; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames_, j);
      // Keywords that bound named parameters are skipped, leaving only those meant for **kwargs.
      if (sig_->index_of(key) >= 0) continue;
      if (PyDict_SetItem(out.ptr(), key, args_[nargs_ + j]) < 0) throw py::error_already_set();
    }
    var_kwargs_ = std::move(out);
  }
  return *var_kwargs_;
}

py::object Call::operator[](std::string_view name) const {
  int idx = sig_->index_of(name);
  if (idx < 0) throw std::logic_error("parameter not declared: " + std::string(name));
  // A passed value wins; otherwise the declared default is returned, since the constructor already
  // rejected any required parameter left unfilled.
  if (values_[idx]) return values_[idx];
  return sig_->params_[idx].default_value;
}

// Unlike operator[], defaults are ignored here: nullopt means the caller did not pass the name.
std::optional<py::object> Call::opt(std::string_view name) const {
  int idx = sig_->index_of(name);
  if (idx >= 0) {
    if (values_[idx]) return values_[idx];
    return std::nullopt;
  }
  // a name not declared: look among the keywords that went to **kwargs
  const size_t nkw = kwnames_ ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames_)) : 0;
  for (size_t j = 0; j < nkw; ++j) {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames_, j), &length);
    if (!utf8) throw py::error_already_set();
    if (std::string_view(utf8, static_cast<size_t>(length)) == name)
      return py::reinterpret_borrow<py::object>(args_[nargs_ + j]);
  }
  return std::nullopt;
}

bool Call::passed(std::string_view name) const { return opt(name).has_value(); }

// True only when the argument was passed and is not None.
bool Call::present(std::string_view name) const {
  auto v = opt(name);
  return v.has_value() && !v->is_none();
}

py::object Call::get(std::string_view name, py::object fallback) const {
  auto v = opt(name);
  return v ? *v : fallback;
}

}  // namespace plixa::bridge
