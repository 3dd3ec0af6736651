// The run state of the server, shared by every thread of the engine.
//
// No move is ever refused: the table of usual moves only decides whether a
// move is logged as forced. A listener hears of each change after the lock is
// released, so it may read the state or move the machine again itself.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.runtime.phasekeeper";
const kit::Logger logger("oxbel.state");

py::object runtime_state(const char* member) {
    return kit::attr("oxbel.schemas.common", "RuntimeState").attr(member);
}

py::dict build_allowed() {
    auto set_of = [](std::initializer_list<const char*> members) {
        py::list items;
        for (const char* name : members) items.append(runtime_state(name));
        return py::reinterpret_steal<py::object>(PyFrozenSet_New(items.ptr()));
    };
    py::dict allowed;
    allowed[runtime_state("IDLE")] = set_of({"RUNNING", "TEACHING", "ERROR"});
    allowed[runtime_state("RUNNING")] = set_of({"IDLE", "ERROR", "RECOVERING"});
    allowed[runtime_state("TEACHING")] = set_of({"IDLE", "ERROR"});
    allowed[runtime_state("RECOVERING")] = set_of({"RUNNING", "ERROR", "IDLE"});
    allowed[runtime_state("ERROR")] = set_of({"RECOVERING", "IDLE"});
    for (auto item : allowed)
        if (!item.second) throw py::error_already_set();
    return allowed;
}

void init(py::object self, py::object on_change) {
    self.attr("_state") = runtime_state("IDLE");
    self.attr("_lock") = kit::attr("threading", "Lock")();
    self.attr("_on_change") = on_change;
}

void transition(py::object self, py::object target) {
    py::object prev;
    {
        kit::Held held(self.attr("_lock"));
        prev = self.attr("_state");
        if (target.equal(prev)) return;
        py::object allowed = kit::attr(MODULE, "_ALLOWED").attr("get")(prev);
        bool usual = !allowed.is_none() && kit::contains(allowed, target);
        if (!usual && !target.equal(runtime_state("ERROR")))
            logger.warning("invalid state transition %s -> %s (forced)", prev.attr("value"), target.attr("value"));
        self.attr("_state") = target;
    }
    logger.info("state transition: %s -> %s", prev.attr("value"), target.attr("value"));
    py::object listener = self.attr("_on_change");
    if (!py::bool_(listener)) return;
    kit::guarded(logger, "상태 전이 콜백 오류", [&] { kit::call_blocking(listener, prev, target); });
}

}  // namespace

PYBIND11_MODULE(phasekeeper, m) {
    m.doc() = "Thread-safe record of the server's run state, with a listener told of every change.";
    m.attr("_ALLOWED") = build_allowed();

    kit::PyClass cls(m, "Phasekeeper", {},
                     "The run state (IDLE at first); every move is carried out, unusual ones with a warning.");
    cls.def("__init__", &init, py::arg("on_change") = py::none())
        .def("transition", &transition, py::arg("target"),
             "Move to `target`; unusual moves are logged as forced. The listener runs after the lock is released.")
        .def_property("state", [](py::object self) { return self.attr("_state"); });
}
