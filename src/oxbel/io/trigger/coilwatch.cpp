// One PLC coil as the trigger: polled over Modbus TCP (function 1), one event
// per edge. A level that stays fires once.
//
// Field links break: an unreachable PLC at open or a link lost later never
// stops the run. The poll loop reconnects, and the last good level survives
// the outage, so a part that arrived while the link was down still fires once
// when it comes back.
#include "kit/kit.hpp"

#include "../plclink.hpp"

#include <algorithm>

namespace {

const kit::Logger logger("oxbel.trigger.modbus");

using kit::Name;
const Name HOST("host"), PORT("port"), UNIT_ID("unit_id"), COIL("coil"), BIT("bit"),
    POLL_MS("poll_ms"), EDGE("edge"), READ_COILS("read_coils"), WAIT("wait"), COUNT("count");

// Between reconnect attempts, however short the poll period.
constexpr double RECONNECT_WAIT_S = 0.2;
constexpr double MIN_POLL_S = 0.001;

py::handle CoilwatchTrigger;

py::object trigger_error() { return kit::attr("oxbel.io.trigger.base", "TriggerError"); }

using kit::setting;

// `coil`, or `bit` when `coil` is absent (the same address under an older name).
py::object raw_coil(py::handle self) {
    return kit::has_setting(self, COIL) ? setting(self, COIL, py::int_(0)) : setting(self, BIT, py::int_(0));
}

// ------------------------------------------------------------- settings

py::str host(py::object self) { return kit::text_setting(self, HOST, py::str("127.0.0.1")); }
py::int_ port(py::object self) { return kit::int_setting(self, PORT, py::int_(502)); }
py::int_ unit_id(py::object self) { return kit::int_setting(self, UNIT_ID, py::int_(1)); }
py::int_ coil(py::object self) { return py::int_(raw_coil(self)); }
py::str edge(py::object self) { return kit::text_setting(self, EDGE, py::str("rising")).attr("lower")(); }
bool is_edge(py::handle self, const char* name) { return py::object(self.attr("edge")).equal(py::str(name)); }

// poll_ms / 1000, never below 1 ms; NaN takes the floor too (max() would
// keep it and turn the loop into a busy loop against the PLC).
double poll_s(py::object self) {
    double seconds = kit::float_setting(self, POLL_MS, py::int_(20)) / 1000.0;
    return seconds >= MIN_POLL_S ? seconds : MIN_POLL_S;
}

py::str where(py::handle self) { return plclink::Link(self).where(); }

// ---------------------------------------------------------------- link

void init(py::object self, py::object params) {
    kit::super(CoilwatchTrigger, self).attr("__init__")(params);
    self.attr("_client") = py::none();
    self.attr("_prev") = py::none();
    self.attr("_link_lost") = false;
}

py::object make_client(py::object self) { return plclink::Link(self).make_client(); }

bool try_connect(py::object self) { return plclink::try_connect(self.attr("_client"), logger); }

bool reconnect(py::object self) { return plclink::Link(self).reconnect(); }

// A setting that the poll loop can never use would make the trigger poll
// forever without a word: refuse it where the run is set up.
void check_settings(py::object self) {
    if (!is_edge(self, "rising") && !is_edge(self, "falling"))
        kit::raise_for(trigger_error(), self, "edge must be 'rising' or 'falling', got {!r}",
                       setting(self, EDGE, py::str("rising")));
    struct Whole {
        const char* name;
        py::object (*raw)(py::handle);
    };
    const Whole wholes[] = {{"coil", raw_coil},
                            {"unit_id", [](py::handle self) { return setting(self, UNIT_ID, py::int_(1)); }}};
    for (const Whole& whole : wholes) {
        kit::catching([&] { py::object converted = self.attr(whole.name); },
                          [&](py::error_already_set& error) {
                              kit::raise_for_from(trigger_error(), self, error, "{} must be a whole number, got {!r}",
                                                  whole.name, whole.raw(self));
                          });
    }
}

void open_link(py::object self) {
    kit::super(CoilwatchTrigger, self).attr("open")();
    try {
        plclink::tcp_client_class();
    } catch (py::error_already_set& error) {
        if (!plclink::is_import_error(error)) throw;
        kit::raise_from(trigger_error(), error, "pymodbus is not installed, so CoilwatchTrigger cannot be used");
    }
    check_settings(self);
    self.attr("_client") = self.attr("_make_client")();
    bool connected = py::bool_(self.attr("_try_connect")());
    if (!connected)
        logger.warning("CoilwatchTrigger: cannot connect to %s:%d - will retry while polling", self.attr("host"),
                       self.attr("port"));
    // The outage is already told; the poll loop only reports its end.
    self.attr("_link_lost") = !connected;
    self.attr("_prev") = py::none();
    // A wait for the PLC must end before the interpreter goes.
    kit::stop_at_exit(self, "stop");
}

py::object read_bit(py::object self) {
    py::object client = self.attr("_client");
    if (client.is_none()) return py::none();
    py::object reply;
    bool failed = false;
    kit::catching(
        [&] {
            py::object address = self.attr("coil");
            py::dict kwargs = plclink::unit_kwargs(self.attr("unit_id"));
            kwargs[COUNT.get()] = 1;
            py::object read = py::reinterpret_steal<py::object>(PyObject_GetAttr(client.ptr(), READ_COILS.get()));
            if (!read) throw py::error_already_set();
            reply = plclink::call_with(read, py::make_tuple(address), kwargs);
        },
        [&](py::error_already_set& error) {
            failed = true;
            logger.debug("코일 읽기 실패: %s", kit::exception_of(error));
        });
    if (failed || reply.is_none() || plclink::is_error_reply(reply)) return py::none();
    py::object level = py::none();
    kit::catching([&] { level = py::bool_(py::bool_(reply.attr("bits")[py::int_(0)])); },
                      [](py::error_already_set&) {});
    return level;
}

bool stop_wait(py::handle stop, double seconds) {
    return py::bool_(kit::call_waiting(stop.attr(py::handle(WAIT)), seconds));
}

py::object wait_for_trigger(py::object self) {
    py::object stop = self.attr("_stop");
    while (!py::bool_(stop.attr("is_set")())) {
        py::object level = self.attr("_read_bit")();
        if (level.is_none()) {
            if (!py::bool_(self.attr("_link_lost"))) {
                // Once per outage: a stalled line must show at the default level.
                logger.warning("CoilwatchTrigger: lost the PLC link to %s - reconnecting while polling", where(self));
                self.attr("_link_lost") = true;
            }
            // A stop that came during the failed read needs no new link: a
            // connect to a PLC that does not answer would hold the stop up
            // for another time-out.
            if (py::bool_(stop.attr("is_set")())) return py::none();
            self.attr("_reconnect")();
            if (stop_wait(stop, std::max(kit::to_float(self.attr("poll_s")), RECONNECT_WAIT_S))) return py::none();
            continue;
        }
        if (py::bool_(self.attr("_link_lost"))) {
            // Said at the level of the loss: the console shows both.
            logger.warning("CoilwatchTrigger: PLC link to %s is back", where(self));
            self.attr("_link_lost") = false;
        }
        py::object previous = self.attr("_prev");
        self.attr("_prev") = level;
        py::object edge_name = self.attr("edge");
        bool rising = edge_name.equal(py::str("rising"));
        bool fired = (rising && previous.ptr() == Py_False && level.ptr() == Py_True) ||
                     (!rising && edge_name.equal(py::str("falling")) && previous.ptr() == Py_True &&
                      level.ptr() == Py_False);
        if (fired) {
            py::dict meta;
            meta["coil"] = self.attr("coil");
            meta["edge"] = edge_name;
            return self.attr("_next_event")(meta);
        }
        if (stop_wait(stop, kit::to_float(self.attr("poll_s")))) return py::none();
    }
    return py::none();
}

void close_link(py::object self) {
    kit::forget_at_exit(self);
    kit::super(CoilwatchTrigger, self).attr("close")();
    plclink::Link(self).close();
}

}  // namespace

PYBIND11_MODULE(coilwatch, m) {
    m.doc() = "Trigger on the edges of one PLC coil polled over Modbus TCP.";

    kit::PyClass cls(m, "CoilwatchTrigger", {kit::attr("oxbel.io.trigger.base", "TriggerSource")},
                     "Fires once per rising (or falling) edge of a PLC coil.");
    CoilwatchTrigger = cls.type();
    cls.def("__init__", &init, py::arg("params") = py::none())
        .def_property("host", &host)
        .def_property("port", &port)
        .def_property("unit_id", &unit_id)
        .def_property("coil", &coil)
        .def_property("edge", &edge)
        .def_property("poll_s", &poll_s)
        .def("open", &open_link)
        .def("_make_client", &make_client)
        .def("_try_connect", &try_connect)
        .def("_reconnect", &reconnect)
        .def("_read_bit", &read_bit)
        .def("wait_for_trigger", &wait_for_trigger)
        .def("close", &close_link);
}
