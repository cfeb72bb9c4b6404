// Installing and removing wrappers on other objects' callables.
//
// A wrapper is a layer: a callable that runs `fn` while it is on, and passes every call straight to
// the callable it was installed over (`wrapped`) once it is switched off. Layers stack in the order
// of installation, and taking one off never disturbs the others:
//   - taken off while it is the one installed, it puts back what it wrapped (past any layers
//     beneath that were switched off already), exactly undoing its own install;
//   - taken off while another wrapper has since been installed over it, it leaves that wrapper in
//     place and turns itself into a pass-through inside its chain; the chain keeps working, and
//     whoever removes the newer wrapper later puts back this layer's target rather than the dead
//     layer.
// A layer is one object that also carries the wrapped callable's name, doc and __wrapped__, so
// inspect.signature sees through it; copy.copy returns it as it is (as for functions), and
// copy.deepcopy copies what it calls with the memo, so a deep copy of a wrapped object gets layers
// bound to the copy.
//
// `pipe(...)` looks `__call__` up on the type, so an instance attribute alone is skipped. Installing
// on `__call__` gives the object a class of its own: a subclass (same name, qualname, module and
// doc) whose `__call__` reads the instance's own `__call__` when one is stored, else the class's.
// The subclass belongs to that one object: nothing patched on another object's class reaches it,
// and its `__call__` is checked (and put back if someone replaced it) whenever a layer goes on or
// off; what someone puts there runs below the instance's own `__call__`, and so does a patch of
// the original class. When the object's `__call__` is back to what it was before the first layer,
// the object gets its original class back (so `type(pipe) is FluxPipeline` and pickling work
// again) and the subclass is freed with its last instance (a deep copy of the object shares it).
#pragma once

#include "plixa_bridge/pch.hpp"

namespace plixa::bridge {
namespace py = pybind11;

// A wrapper layer, switched on, forwarding every call to `fn` and presenting itself as `wrapped`
// (functools.wraps-style: __wrapped__, __name__, __qualname__, __doc__, __module__). Switched off,
// it calls `wrapped` instead.
py::object wrap_callable(py::object fn, py::handle wrapped);

// Switches `wrapper` on and sets obj.<name> = wrapper so that every call path through the object
// reaches it.
void install(py::handle obj, const char* name, py::handle wrapper);
// Switches `wrapper` off. When it is what obj.<name> holds, the callable it wrapped goes back (see
// above); otherwise obj.<name> is left to the wrapper installed over it.
void uninstall(py::handle obj, const char* name, py::handle wrapper);
// Switches a layer that uninstall turned into a pass-through back on, provided obj.<name> still
// reaches it (through layers and __wrapped__ links). Returns false, changing nothing, when it
// does not.
bool reinstate(py::handle obj, const char* name, py::handle wrapper);

// The owner side, for helpers that wrap other objects' methods. The owner keeps its layer in its
// attribute `keep_as` and the callable its `fn` calls (what it captured from obj.<name>) in
// `captured_as`. enable_wrapper switches the kept layer back on where it still stands (see
// reinstate); otherwise it installs a new layer running `fn` over the captured callable and keeps
// it. When something else was put on obj.<name> since the owner captured it, that is what the
// owner captures now, so the new layer runs on top of it instead of skipping it (with nothing put
// there in between, as on every enable after an in-order disable, the captured callable stays).
// disable_wrapper takes the kept layer off (see uninstall). Helpers that wrap through these two can
// be disabled in any order. `keep_as` and `captured_as` must be string literals.
void enable_wrapper(py::handle owner, const char* keep_as, const char* captured_as, py::handle obj, const char* name,
                    py::handle fn);
void disable_wrapper(py::handle owner, const char* keep_as, py::handle obj, const char* name);

// Registers the wrapper types (called by prepare_module of every extension module; the types are
// shared by all of them).
void register_wrapping(py::module_& module);

}  // namespace plixa::bridge
