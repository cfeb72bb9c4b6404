// Item, truth, comparison and optional-attribute access for code that runs at every backbone call
// (the caching hooks): each is one CPython call with its error turned into a C++ exception, so the
// modules stay free of raw API calls without paying for pybind11's generic accessors.
#pragma once

#include "plixa_bridge/sequences.hpp"

#include "plixa_bridge/args.hpp"

#include <optional>

namespace plixa::bridge {
namespace py = pybind11;

// container[key], as Python evaluates it.
py::object item(py::handle container, py::handle key);
// container[key] = value
void set_item(py::handle container, py::handle key, py::handle value);
// sequence[index] = value
void set_item_at(py::handle sequence, int64_t index, py::handle value);
// mapping[key] when the mapping holds the key, else nothing (a dict is read without raising).
std::optional<py::object> find_item(py::handle mapping, py::handle key);
// obj.<name> when the object has it, else nothing; a missing attribute raises and clears no
// AttributeError (cheap on a hot path). `name` is an interned str (PY_NAME).
std::optional<py::object> find_attr(py::handle obj, py::handle name);
// The object's own value of `name` (in its instance __dict__), else nothing; neither the class nor
// a __getattr__ is consulted.
std::optional<py::object> find_own(py::handle obj, py::handle name);
// bool(value)
bool truth(py::handle value);
// a < b and a >= b, as Python compares.
bool less(py::handle a, py::handle b);
bool greater_equal(py::handle a, py::handle b);
// int(value); an exact int is returned as it is.
py::object as_int(py::handle value);
// Whether value is a tuple (or of a tuple type), and its first element (IndexError when empty).
bool is_tuple(py::handle value);
py::object first_of(py::handle tuple);
// The value passed under the keyword `name` in a forwarded call, or an empty handle.
py::handle forwarded_keyword(const Forward& call, const char* name);

// Whether attributes of one object resolve to implementations a hot path knows and may run
// directly (no instance attribute of that name, and the class or a base holds `expected` itself),
// honouring every override, with the object's instance __dict__ fetched once for all the checks of
// a call. The dict is the object's live one, so an override set meanwhile is seen.
class Resolver {
 public:
  explicit Resolver(py::handle obj);
  bool resolves_to(py::handle name, py::handle expected) const;

 private:
  py::handle obj_;
  py::object dict_;  // empty for objects without an instance __dict__
};

}  // namespace plixa::bridge
