// Python-style signatures for C++ methods: positional-or-keyword parameters with defaults,
// keyword-only parameters, *args and **kwargs, bound with Python's own rules and messages.
// A bound call tells a parameter that was not passed from one passed as None.
#pragma once

#include "plixa_bridge/pch.hpp"

namespace plixa::bridge {
namespace py = pybind11;

struct Param {
  enum Kind { POSITIONAL, KEYWORD_ONLY, VAR_POSITIONAL, VAR_KEYWORD };
  std::string name;
  Kind kind = POSITIONAL;
  bool has_default = false;
  py::object default_value;     // valid when has_default
};

class Signature {
 public:
  Signature() = default;
  // `display` names the callable in error messages ("TaylorStore.put"); `spec` is the parameter
  // list as Python writes it, e.g. "(self, noise_pred, *, step=None, **kwargs)".
  Signature(std::string display, std::string_view spec);

  const std::string& text() const { return text_; }
  const std::vector<Param>& params() const { return params_; }
  // index of a named (non-variadic) parameter, or -1
  int index_of(std::string_view name) const;
  // the same for a str key; interned keys (names in Python code, PY_NAME) match by identity
  int index_of(PyObject* key) const;

 private:
  friend class Call;
  std::string display_;
  std::string text_;
  std::vector<Param> params_;
  std::vector<PyObject*> interned_;  // per parameter, the interned name (null for variadic ones)
  int var_positional_ = -1;
  int var_keyword_ = -1;
  size_t max_positional_ = 0;  // number of POSITIONAL parameters
};

// The *args/**kwargs of a call in vectorcall form, to hand on unchanged: `nargs` positional values
// followed by one value per name in `kwnames`. Valid while the call that produced it runs.
struct Forward {
  PyObject* const* args = nullptr;
  size_t nargs = 0;
  PyObject* kwnames = nullptr;
  size_t nkw() const { return kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0; }
};

// One bound call. Values live as Python references for the duration of the call.
class Call {
 public:
  // Binds a vectorcall-style argument array: nargs positional values followed by one value per
  // name in kwnames (a tuple of str, or null). `owner` is the cell holding the class that defines
  // the running method (null for free functions).
  Call(const Signature& sig, PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject* owner = nullptr);

  // The first parameter (self for methods, cls for classmethods).
  py::object self() const { return num_values_ == 0 ? py::object() : values_[0]; }
  // The class that defines the running method, as `__class__` in a Python method body. Known once
  // the class is finished; a free function or a method shared between classes has none.
  py::object owner() const;
  // super(owner, self): the next class in the MRO, as a zero-argument super() in Python.
  py::object super() const;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // Value of a declared parameter: the passed value or its default. Throws for a name that
  // is not declared.
  py::object operator[](std::string_view name) const;
  // Whether `name` was passed, as a declared parameter or among the **kwargs.
  bool passed(std::string_view name) const;
  // Whether `name` was passed with a value other than None.
  bool present(std::string_view name) const;
  // The passed value of `name` (declared or in **kwargs), or nothing when not passed.
  std::optional<py::object> opt(std::string_view name) const;
  // The passed value of `name`, or `fallback` when not passed.
  py::object get(std::string_view name, py::object fallback) const;
  // *args and **kwargs as a tuple and a dict (built on first use).
  const py::tuple& var_args() const;
  const py::dict& var_kwargs() const;
  // *args and **kwargs as passed, without building a tuple or dict; available when every keyword
  // of the call went to **kwargs (true for "(self, *args, **kwargs)").
  bool forwardable() const { return forwardable_; }
  Forward forward() const { return Forward{args_ + first_var_arg_, nargs_ - first_var_arg_, kwnames_}; }

 private:
  const Signature* sig_;
  PyObject* owner_;
  // per parameter; null when not passed (inline for the usual handful of parameters)
  static constexpr size_t kInline = 6;
  py::object inline_values_[kInline];
  std::vector<py::object> more_values_;
  py::object* values_;
  size_t num_values_;
  PyObject* const* args_;
  size_t nargs_;
  PyObject* kwnames_;
  size_t first_var_arg_ = 0;
  bool forwardable_ = true;
  mutable std::optional<py::tuple> var_args_;   // built on demand
  mutable std::optional<py::dict> var_kwargs_;  // the names not declared, built on demand
};

}  // namespace plixa::bridge
