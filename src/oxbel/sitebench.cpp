// `oxbel io`: hand tests of the line's I/O without a running server (camera
// list and capture, coil pulse, result-sink probe, fake PLC) and the software
// trigger of a running one.
//
// At load only standard modules are touched; the Modbus library, OpenCV, the
// camera modules, the factory and the language layer are imported inside the
// command that needs them, so `oxbel io help` works on a bare PC.
//
// Streams: a failure that ends a command is one BAD line on stderr and exit
// status 1; everything else goes to stdout. Lines printed while a command runs
// are English in either language; only help texts and guides are translated.
#include "io/plclink.hpp"
#include "kit/kit.hpp"

namespace {

constexpr const char* OK = "[ok] ";
constexpr const char* BAD = "[!!] ";
constexpr const char* DIM = "[--] ";

constexpr const char* EXAMPLES = R"GUIDE(Test I/O by hand. Everything here also exists in the dashboard; the command line
is faster on site and can be scripted.

  ---------------------------------------------------------------------------
  Setting up a trigger for the first time? Do not start here - start there:
    oxbel io help --walkthrough
  It walks the whole loop in order: fire a trigger from another machine and
  watch the verdict arrive at the PLC. This page is a list, not an order.
  ---------------------------------------------------------------------------

  Is the PLC reachable?
    oxbel io sink-test plcwire --host 192.168.0.10 --port 502

  No PLC yet? Run fake ones, then point the dashboard at them.
  Two ports: the inspector POLLS a coil on one and WRITES registers to the other.
    oxbel io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  Fake a digital-input trigger by toggling a coil (this is what fires one inspection).
    oxbel io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  Which industrial cameras can this machine see?
  The serial numbers it lists are what capture takes with --param serial=...
    oxbel io cameras

  Grab one frame and look at it.
    oxbel io capture --driver harvester --param serial=14434208 -o shot.jpg
    oxbel io capture --driver file --path ./good_parts -o shot.jpg

  Tell a running inspector to take a shot now (needs trigger.source: software).
    oxbel io trigger --url http://192.168.0.5:8000


Every command except `trigger` works without a running server - this is the kit
for finding out why the server will not start.

`oxbel io <action> --help` shows every option for one action.
)GUIDE";

constexpr const char* WALKTHROUGH = R"GUIDE(Fire a real digital-input trigger from outside and watch the result reach a PLC.

The trigger and the result travel separately (one PLC port can serve both):
  trigger  ->  the inspector POLLS a coil        (dashboard default: port 5020)
  result   ->  the inspector WRITES registers    (dashboard default: port 5030)
The dashboard's defaults use two ports, so run the fake PLC in either form:

One terminal, both ports:
    oxbel io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103
Or a terminal each:
    oxbel io fake-plc --host 0.0.0.0 --port 5020 --watch-coils 0
    oxbel io fake-plc --host 0.0.0.0 --port 5030 --watch 100,101,102,103
Leave them running: each prints every change of what it watches.

Then, in the dashboard:
  1. I/O screen, section (2) Trigger: source = coilwatch,
     PLC IP 127.0.0.1, port 5020, coil 0, edge rising. Save.
  2. I/O screen, section (3) Output: enable Modbus TCP,
     PLC IP 127.0.0.1, port 5030, registers 100/101/102/103. Save.
  3. Start a run. The trigger only produces an inspection while a run is active:
     with the run stopped the coil still toggles, but nothing writes to port 5030.

Now fire it from anywhere on the network:
    oxbel io coil-pulse --host 127.0.0.1 --port 5020 --coil 0
One pulse = one rising edge = one inspection. From another PC, use the address of
the machine that runs the fake PLCs instead of 127.0.0.1. The coil stays on for
200 ms; --hold-ms changes that, and it must exceed the trigger's poll interval.

What each terminal should show:
  port 5020     coil 0 = on  ->  off
  port 5030     reg 100 = 1 (OK) or 2 (NG)
                reg 101 = score
                reg 102 = sequence number (increments)
                reg 103 = product id
  dashboard     one more result in its list
If port 5030 stays silent while coil 0 toggles, the run is not active or
section (3) was not saved.

The "Toggle coil (test)" button on the dashboard's I/O screen does the same from
inside the server - quicker when you only want to see it work, but it cannot tell
whether the network path from another PC is open.
)GUIDE";

constexpr const char* TRIGGER_DESCRIPTION =
    "Fire the software trigger of a running oxbel serve. A server started with --token wants that token: "
    "set OXBEL_TOKEN to it (it travels with the request and is never printed).";

const kit::Own own("oxbel.sitebench");

// ------------------------------------------------------------- output

void emit(py::handle text, bool to_stderr = false, bool flush = false) {
    py::object stream = kit::attr("sys", to_stderr ? "stderr" : "stdout");
    kit::attr("builtins", "print")(text, py::arg("file") = stream, py::arg("flush") = flush);
}

int fail(py::handle text) {
    emit(kit::format("{}{}", BAD, text), true);
    return 1;
}

// ------------------------------------------------------------- routines

py::object coerce(py::object raw) {
    py::object lower = raw.attr("lower")();
    if (kit::equal(lower, py::str("true"))) return py::bool_(true);
    if (kit::equal(lower, py::str("false"))) return py::bool_(false);
    // The host's own int() and float(): "007", " 1_000 ", "1e3", ".5", "inf", "nan".
    for (const char* convert : {"int", "float"}) {
        try {
            return kit::attr("builtins", convert)(raw);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;
        }
    }
    return raw;
}

// (key, raw value) of one KEY=VALUE item: split at the first "=", both stripped.
std::pair<py::object, py::object> split_item(py::handle item) {
    py::tuple parts = py::reinterpret_borrow<py::object>(item).attr("partition")("=");
    return {parts[0].attr("strip")(), parts[2].attr("strip")()};
}

py::object kv_pair(py::object item) {
    auto [key, raw] = split_item(item);
    return py::make_tuple(key, own("_coerce")(raw));
}

py::object kv(py::object pairs) {
    py::object items = (pairs.is_none() ? py::tuple() : pairs);
    // A map object: each pair is made only when the caller asks for it.
    return kit::attr("builtins", "map")(own("_kv_pair"), items);
}

py::dict kv_dict(py::object pairs) {
    py::dict result;
    for (py::handle pair : own("_kv")(pairs)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        result[kv[0]] = kv[1];
    }
    return result;
}

void print_info(py::object info, py::object keys) {
    py::object order = py::bool_(keys) ? keys : py::list(info);
    for (py::handle key : order) {
        if (!kit::contains(info, key)) continue;
        py::object value = info[key];
        if (kit::is_none_or_empty_text(value)) continue;
        emit(kit::format("  {:<14} {}", py::str(key), py::str(value)));
    }
}

void quiet_library_logs() {
    py::object debug = kit::attr("os", "environ").attr("get")("OXBEL_DEBUG", "");
    if (py::bool_(debug)) return;
    py::object get_logger = kit::attr("logging", "getLogger");
    py::object critical = kit::attr("logging", "CRITICAL");
    for (const char* name : {"pymodbus", "pymodbus.client", "pymodbus.transport"}) {
        get_logger(name).attr("setLevel")(critical);
    }
}

// ------------------------------------------------------------- parser

py::list texts(std::initializer_list<const char*> items) {
    py::list result;
    for (const char* item : items) result.append(item);
    return result;
}

void add_parser(py::object sub) {
    using namespace pybind11::literals;
    py::object io = sub.attr("add_parser")(
        "io", "help"_a = "test cameras, triggers and PLC output by hand",
        "description"_a = "Test I/O by hand. Everything here also exists as a button in the dashboard; the command "
                          "line is faster on site and can be scripted.");
    io.attr("set_defaults")("func"_a = own("cmd_help"));
    py::object actions = io.attr("add_subparsers")("dest"_a = "io_command", "metavar"_a = "<action>");
    // Values that cannot work are usage errors, refused before anything connects.
    py::object whole = kit::attr("oxbel.argtypes", "whole_number"), numbers = kit::attr("oxbel.argtypes", "number_list");
    py::object host = kit::attr("oxbel.argtypes", "host_alone");
    py::object port = whole(1, 65535), unit = whole(0, 255), address = whole(0, 65535);
    py::object sim_addresses = numbers(0, kit::to_int(kit::attr("oxbel.io.sink.modbus_sim", "ADDRESSES")) - 1);
    // parser.add_argument of a new action that runs `func`.
    // `on_shares`: it works on a thread of its own, which a share that does not answer may hold, and Ctrl+C still
    // ends it (oxbel.cli).
    auto action = [&](const char* name, const char* help, const char* func, const char* description = nullptr,
                      bool on_shares = false) {
        py::object parser = description ? actions.attr("add_parser")(name, "help"_a = help, "description"_a = description)
                                        : actions.attr("add_parser")(name, "help"_a = help);
        parser.attr("set_defaults")("func"_a = own(func), "on_shares"_a = on_shares);
        return parser.attr("add_argument");
    };

    py::object fake = action("fake-plc", "run a Modbus TCP PLC simulator for testing", "cmd_fake_plc");
    fake("--host", "default"_a = "127.0.0.1", "type"_a = host, "help"_a = "bind address. 0.0.0.0 lets other machines connect");
    fake("--port", "default"_a = "5020", "type"_a = numbers(0, 65535),
         "help"_a = "port, or several comma separated: a trigger PLC and a sink PLC usually run on different ports");
    fake("--unit-id", "type"_a = unit, "default"_a = 1);
    fake("--watch", "default"_a = "", "type"_a = sim_addresses, "help"_a = "register addresses to print, comma separated");
    fake("--watch-coils", "default"_a = "", "type"_a = sim_addresses,
         "help"_a = "coil addresses to print, comma separated");

    py::object sink = action("sink-test", "probe a result sink without writing to it", "cmd_sink_test");
    sink("type", "help"_a = "sink type, for example plcwire");
    sink("--host", "type"_a = host);
    sink("--port", "type"_a = port);
    sink("--unit-id", "type"_a = unit);
    sink("--param", "action"_a = "append", "metavar"_a = "KEY=VALUE",
         "help"_a = "repeatable; anything else the sink takes");

    py::object pulse = action("coil-pulse", "toggle a PLC coil to fake a digital-input trigger", "cmd_coil_pulse");
    pulse("--host", "type"_a = host, "required"_a = true);
    pulse("--port", "type"_a = port, "default"_a = 502);
    pulse("--unit-id", "type"_a = unit, "default"_a = 1);
    pulse("--coil", "type"_a = address, "default"_a = 0);
    pulse("--hold-ms", "type"_a = whole(0, 3600000), "default"_a = 200,
          "help"_a = "must exceed the trigger poll interval or the edge is missed");

    action("cameras", "list GenTL producers", "cmd_cameras");

    py::object capture = action("capture", "grab one frame and write it to a file", "cmd_capture", nullptr, true);
    capture("--driver", "default"_a = "file",
            "help"_a = "harvester (industrial camera), file (folder of images), opencv (webcam or RTSP), hotdir. "
                       "Default: file");
    capture("--path", "help"_a = "folder or URL, depending on the driver");
    capture("--param", "action"_a = "append", "metavar"_a = "KEY=VALUE",
            "help"_a = "repeatable; driver options such as serial=14434208 or exposure_us=5000");
    capture("-o", "--out", "default"_a = "capture.jpg", "help"_a = "image file to write. Default: capture.jpg");

    py::object trigger = action("trigger", "fire the software trigger on a running server", "cmd_trigger",
                                TRIGGER_DESCRIPTION);
    trigger("--url", "default"_a = "http://127.0.0.1:8000", "type"_a = kit::attr("oxbel.argtypes", "server_url"),
            "help"_a = "where oxbel serve is running");
    trigger("--meta", "action"_a = "append", "metavar"_a = "KEY=VALUE",
            "help"_a = "repeatable; travels with the trigger event");
    trigger("--timeout", "type"_a = kit::attr("oxbel.argtypes", "positive_seconds"), "default"_a = 5.0);

    py::object help = action("help", "show examples for every action", "cmd_help");
    help("--walkthrough", "action"_a = "store_true",
         "help"_a = "step by step: fire an external trigger and watch the result reach a PLC");
}

int cmd_help(py::object args) {
    py::object guide = kit::attr("oxbel.langpick", "guide");
    bool walkthrough = py::bool_(py::getattr(args, "walkthrough", py::bool_(false)));
    py::object text = walkthrough ? guide("sitebench._WALKTHROUGH", own("_WALKTHROUGH"))
                                  : guide("sitebench._EXAMPLES", own("_EXAMPLES"));
    emit(text);
    return 0;
}

// ------------------------------------------------------------- fake-plc

py::list int_list(py::handle value) {
    py::list result;
    py::object as_int = kit::attr("builtins", "int");
    for (py::handle item : py::str(value).attr("split")(",")) {
        if (!py::bool_(item.attr("strip")())) continue;
        result.append(as_int(item));
    }
    return result;
}

// Stops every server once (it leaves the list first), the later ones even
// when an earlier one fails to stop; the first failure is raised after the
// rest have stopped, unless `quietly`.
void stop_all(py::list& servers, bool quietly = false) {
    py::error_scope keep;  // an error on its way out is the one the caller sees
    std::optional<py::error_already_set> first;
    while (py::len(servers)) {
        py::object server = servers.attr("pop")(0);
        kit::catching([&] { server.attr("stop")(); },
                      [&](py::error_already_set& error) {
                          if (!first && !quietly) first.emplace(std::move(error));
                      });
    }
    if (first) throw std::move(*first);
}

// Prints every change of the watched registers and coils until Ctrl+C.
[[noreturn]] void watch(const py::list& servers, const py::list& ports, const py::list& registers,
                        const py::list& coils) {
    py::dict last;
    // True when `value` is not what was last seen under `key`; kept as the last.
    auto changed = [&last](const py::tuple& key, const py::object& value) {
        bool fresh = !kit::contains(last, key) || !kit::equal(last[key], value);
        last[key] = value;
        return fresh;
    };
    const bool tagged = py::len(ports) > 1;
    bool hint_wanted = py::len(coils) == 0;
    py::object sleep = kit::attr("time", "sleep");
    for (;;) {
        for (size_t i = 0; i < py::len(servers); ++i) {
            py::object server = servers[i], port = ports[i];
            py::str tag = tagged ? kit::format("[{}] ", port) : py::str("");
            for (py::handle address : registers) {
                py::object value = server.attr("get_register")(address);
                if (changed(py::make_tuple(port, "reg", address), value))
                    emit(kit::format("  {}reg {} = {}", tag, address, value), false, true);
            }
            for (py::handle address : coils) {
                py::object state = server.attr("get_coil")(address);
                if (changed(py::make_tuple(port, "coil", address), state))
                    emit(kit::format("  {}coil {} = {}", tag, address, py::bool_(state) ? "on" : "off"), false, true);
            }
            // A coil that moves while only registers are watched is almost
            // always a trigger the technician forgot to watch: told once.
            for (int address = 0; hint_wanted && address < 8; ++address) {
                py::tuple key = py::make_tuple(port, "hint", address);
                bool seen = kit::contains(last, key);
                if (changed(key, server.attr("get_coil")(address)) && seen) {
                    emit(kit::format("{}coil {} changed on port {}, but only registers are being watched. "
                                     "Add: --watch-coils {}",
                                     DIM, address, port, address),
                         false, true);
                    hint_wanted = false;
                }
            }
        }
        sleep(0.2);
    }
}

int fake_plc(py::object args) {
    py::object sim = kit::attr("oxbel.io.sink.modbus_sim", "ModbusServerSim");
    own("_quiet_library_logs")();
    py::list registers = int_list(args.attr("watch"));
    py::list coils = int_list(args.attr("watch_coils"));
    py::list ports = int_list(args.attr("port"));
    if (py::len(ports) == 0) return fail(py::str("--port needs at least one port number"));

    py::object host = args.attr("host"), unit_id = args.attr("unit_id");
    py::list servers;
    bool watching = false;
    try {
        for (py::handle port : ports) {
            try {
                servers.append(sim(py::arg("host") = host, py::arg("port") = port, py::arg("unit_id") = unit_id)
                                   .attr("start")());
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_RuntimeError)) throw;
                py::str reason = py::str(kit::exception_of(error));
                stop_all(servers);
                return fail(reason);
            }
        }
        if (kit::equal(host, py::str("0.0.0.0")) || kit::equal(host, py::str("::"))) {
            emit(kit::format("{}listening on every interface. Anyone who can reach this host can write to these "
                             "registers.",
                             DIM));
        }
        // Port 0 binds a port the system chooses: the ones to tell are those bound.
        ports = py::list();
        for (py::handle server : servers) ports.append(server.attr("port"));
        for (py::handle port : ports)
            emit(kit::format("fake PLC on {}:{} (unit {}). Ctrl+C to stop.", host, port, unit_id));
        if (py::len(registers)) emit(kit::format("watching registers: {}", registers));
        if (py::len(coils)) emit(kit::format("watching coils: {}", coils));
        watching = true;
        watch(servers, ports, registers, coils);
    } catch (py::error_already_set& error) {
        // Ctrl+C ends the command as quietly before the first poll as after
        // it; any other error leaves too, and no port stays bound.
        bool interrupted = error.matches(PyExc_KeyboardInterrupt);
        if (interrupted && watching) emit(py::str("\nshutting down..."));
        stop_all(servers, !(interrupted && watching));
        if (!interrupted) throw;
        if (!watching) emit(py::str("\nshutting down..."));
        return 0;
    } catch (...) {
        stop_all(servers, true);
        throw;
    }
}

// ------------------------------------------------------------- coil-pulse, sink-test

[[noreturn]] void refuse_pulse(py::handle text) { kit::raise(PyExc_ConnectionError, "{}", text); }

// Switches `coil` on for hold_ms and off again; returns what was done, in one
// line. A PLC that cannot be reached or refuses a write raises
// ConnectionError, and so does a PC without the Modbus library.
py::str pulse_coil(py::object host, py::object port, py::object unit_id, py::object coil, py::object hold_ms) {
    own("_quiet_library_logs")();
    py::object client_class;
    try {
        client_class = plclink::tcp_client_class();
    } catch (py::error_already_set& error) {
        if (!plclink::is_import_error(error)) throw;
        refuse_pulse(py::str("pymodbus is not installed"));
    }
    py::object client = plclink::new_client(client_class, host, port, 2.0);
    // The server calls this too: its PLC calls go the exit-safe way, as every PLC link's do.
    if (!py::bool_(kit::call_blocking(client.attr("connect")))) {
        kit::quietly([&] { client.attr("close")(); });
        refuse_pulse(kit::format("cannot reach the PLC at {}:{}", host, port));
    }

    // The PLC's answer to a write, or None when it took the write.
    auto write = [&](bool on) -> py::object {
        py::object answer = py::none();
        kit::catching(
            [&] {
                py::object reply = plclink::call_with(client.attr("write_coil"), py::make_tuple(coil, py::bool_(on)),
                                                      plclink::unit_kwargs(unit_id));
                if (plclink::is_error_reply(reply)) answer = py::str(reply);
            },
            [&](py::error_already_set& error) { answer = py::str(kit::exception_of(error)); });
        return answer;
    };

    py::object on_failed = py::none(), off_failed = py::none();
    try {
        on_failed = write(true);
        if (on_failed.is_none()) kit::attr("time", "sleep")(kit::to_float(hold_ms) / 1000.0);
    } catch (...) {
        // Interrupted while the coil is held: it must not stay on.
        py::error_scope keep;
        write(false);
        kit::quietly([&] { client.attr("close")(); });
        throw;
    }
    // Tried even when the on-write failed: a write that timed out may have landed.
    off_failed = write(false);
    kit::quietly([&] { client.attr("close")(); });

    if (!on_failed.is_none()) {
        refuse_pulse(
            kit::format("coil {} on {}:{} was not switched on - the PLC answered: {}", coil, host, port, on_failed));
    }
    if (!off_failed.is_none()) {
        refuse_pulse(kit::format("coil {} on {}:{} may still be on - switching it off failed: {}", coil, host, port,
                                 off_failed));
    }
    return kit::format("pulsed coil {} on {}:{} for {}ms", coil, host, port, hold_ms);
}

int coil_pulse(py::object args) {
    py::str done;
    try {
        done = pulse_coil(args.attr("host"), args.attr("port"), args.attr("unit_id"), args.attr("coil"),
                          args.attr("hold_ms"));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ConnectionError)) throw;
        return fail(py::str(kit::exception_of(error)));
    }
    emit(kit::format("{}{}", OK, done));
    return 0;
}

int sink_test(py::object args) {
    py::object build_sink = kit::attr("oxbel.io.factory", "build_sink");
    own("_quiet_library_logs")();
    py::dict settings;
    for (py::handle pair : own("_kv")(args.attr("param"))) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        settings[kv[0]] = kv[1];
    }
    // An option typed on the command line wins over a --param of the same key.
    for (const char* name : {"host", "port", "unit_id"}) {
        py::object value = args.attr(name);
        if (!value.is_none()) settings[name] = value;
    }
    py::object type = args.attr("type");
    py::dict description;
    description["type"] = type;
    description["params"] = settings;
    py::object sink;
    try {
        sink = build_sink(description);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return fail(py::str(kit::exception_of(error)));
    }
    py::object probe = py::getattr(sink, "test_connection", py::none());
    if (probe.is_none()) {
        return fail(kit::format("sink type {!r} has no connection probe - nothing to test", type));
    }
    py::object report = probe();
    bool ok = py::bool_(report.attr("get")("ok", false));
    emit(kit::format("{}{}", ok ? OK : BAD, type));
    own("_print")(report, texts({"host", "port", "unit_id", "connected", "responding", "read_value", "simulated",
                                 "message"}));
    return ok ? 0 : 1;
}

// ------------------------------------------------------------- cameras, capture

py::object entry(py::handle record, const char* key, py::object missing) {
    return record.attr("get")(key, missing);
}

int cameras(py::object args) {
    py::object summary = kit::call("oxbel.io.camera.ctiscan", "producer_summary");
    py::object producers = entry(summary, "producers", py::none());
    if (!py::bool_(producers)) producers = py::list();
    size_t count = py::len(producers);
    emit(kit::format("{}GenTL producers: {}", count ? OK : DIM, count));
    for (py::handle producer : producers) {
        py::str vendor(entry(producer, "vendor", py::str("?")));
        emit(kit::format("    {} {}", vendor.attr("ljust")(12), entry(producer, "path", py::str(""))));
    }
    if (!count) {
        emit(kit::format("    {}", entry(summary, "hint", py::str(""))));
        return 0;
    }

    py::object result = kit::call("oxbel.io.camera.gentlgrab", "enumerate_devices");
    py::object devices = entry(result, "devices", py::none());
    if (!py::bool_(devices)) devices = py::list();
    size_t found = py::len(devices);
    emit(kit::format("{}cameras: {}", found ? OK : DIM, found));
    auto serial_of = [&](py::handle device) -> py::object {
        py::object serial = entry(device, "serial_number", py::none());
        return kit::is_none_or_empty_text(serial) ? py::object(py::none()) : serial;
    };
    for (py::handle device : devices) {
        py::object serial = serial_of(device);
        emit(kit::format("    [{}] {} {}  serial={}  ({})", entry(device, "index", py::str("?")),
                 entry(device, "vendor", py::str("?")), entry(device, "model", py::str("?")),
                 serial.is_none() ? py::object(py::str("?")) : serial, entry(device, "tl_type", py::str("?"))));
    }
    if (!found) {
        emit(kit::format("    {}", entry(result, "reason", py::str(""))));
        return 0;
    }
    py::object first = serial_of(py::list(devices)[0]);
    if (!first.is_none()) {
        emit(py::str(""));
        emit(py::str("  grab one frame from the first camera:"));
        emit(kit::format("    oxbel io capture --driver harvester --param serial={} -o shot.jpg", first));
    }
    return 0;
}

// The opencv driver reads its source from `url` (a device number stays a
// device number); every other driver reads a folder from `path`.
bool opens_a_stream(py::handle driver) { return kit::equal(driver, py::str("opencv")); }

py::str path_setting(py::handle driver, py::handle path) {
    if (!opens_a_stream(driver)) return py::str("path");
    py::object stripped = py::str(path).attr("strip")();
    return py::str(py::bool_(stripped.attr("isdecimal")()) ? "device_index" : "url");
}

// --path as typed, a folder's made absolute (with `~` expanded) but not yet
// resolved: resolving reads the folder, which waits as long as its share does.
py::object path_value(py::object path, py::handle driver) {
    if (opens_a_stream(driver)) return path;  // an address, or a number: as typed
    return py::str(kit::path(path).attr("expanduser")().attr("absolute")());
}

// Why the camera of `driver` is not opened: the files and folders its open
// looks at that did not answer within a path check's bound, each said (a
// share that does not answer would hold the open, and the command, for good);
// None when all answered.
py::object unanswered(py::handle driver, const py::dict& settings) {
    py::dict block;
    block["driver"] = driver;
    block["params"] = settings;
    py::list paths = py::list(kit::call("oxbel.io.factory", "camera_paths", block).attr("values")());
    py::dict silent = kit::call("oxbel.pathcheck", "unanswered", paths);
    if (silent.empty()) return py::none();
    return kit::format("{}: the {} camera was not opened; try again once it answers",
                       py::str("; ").attr("join")(silent.attr("values")()), driver);
}

// A setting without which the driver can never open, asked for by the option that gives it rather than by
// the driver's own name for it; None when none is missing.
py::object missing_setting(py::handle driver, const py::dict& settings) {
    py::object required = kit::attr("oxbel.io.factory", "REQUIRED").attr("get")(py::make_tuple("camera", driver),
                                                                                 py::tuple());
    for (py::handle key : required) {
        if (!kit::is_none_or_empty_text(settings.attr("get")(key))) continue;
        if (kit::equal(key, py::str("path")))
            return kit::format("the {} driver needs --path: the folder it takes its pictures from, as in "
                               "oxbel io capture --driver {} --path ./good_parts",
                               driver, driver);
        return kit::format("the {} driver needs --param {}=<value>", driver, key);
    }
    return py::none();
}

// Each setting the driver does not read (a misspelt key) is said with the ones it reads: kept silently, it
// would leave the camera at its default. `path_key` is the one --path gave, None without --path.
void say_unread(py::handle driver, const py::dict& settings, py::handle path_key) {
    py::object reads = kit::attr("oxbel.io.factory", "READS")["camera"].attr("get")(driver);
    if (reads.is_none()) return;  // an unknown driver: building it says so
    for (auto item : settings) {
        py::handle key = item.first;
        if (kit::contains(reads, key)) continue;
        py::object option = kit::equal(key, path_key) ? py::object(py::str("--path")) : kit::format("--param {}", key);
        emit(kit::format("{}{} is not a setting the {} driver reads, so it is ignored; it reads: {}", DIM, option,
                         driver, py::str(", ").attr("join")(reads)));
    }
}

// OpenCV encodes and Python writes: OpenCV's own writer takes the name as
// UTF-8 and cannot take every name a file system holds.
void write_image(py::object cv2, py::object out, py::object frame) {
    py::object suffix = kit::path(out).attr("suffix");
    if (!py::bool_(suffix)) kit::raise(PyExc_ValueError, "the name needs an image extension such as .jpg or .png");
    py::tuple encoded = cv2.attr("imencode")(suffix, frame);
    if (!py::bool_(encoded[0])) kit::raise(PyExc_ValueError, "OpenCV cannot encode {}", suffix);
    py::object data = encoded[1].attr("tobytes")();
    py::object file = kit::attr("builtins", "open")(out, "wb");
    try {
        file.attr("write")(data);
        file.attr("close")();
    } catch (...) {
        py::error_scope keep;
        kit::quietly([&] { file.attr("close")(); });
        kit::quietly([&] { kit::call("os", "unlink", out); });  // no half image under the name asked for
        throw;
    }
}

// A name as the user typed it: bytes that are not UTF-8 shown as \xNN, not
// failing the line that names them.
py::object shown_name(py::handle name) {
    return kit::call("os", "fsencode", name).attr("decode")("utf-8", "backslashreplace");
}

// Why the image file `out` cannot be written now: its folder, or the file itself where it is a link, lies on a
// share that does not answer or cannot be reached; None when both answered. Asked before a camera opens: the
// write would wait in the kernel for as long as the share, and the frame would be taken for nothing.
py::object unwritable(py::handle out) {
    py::object file = kit::path(out).attr("absolute")();
    py::dict silent = kit::call("oxbel.pathcheck", "unreached", py::make_tuple(file.attr("parent"), file));
    if (silent.empty()) return py::none();
    return kit::format("{}; no frame was taken", py::str("; ").attr("join")(silent.attr("values")()));
}

int capture(py::object args) {
    py::object cv2 = kit::import("cv2");
    py::object camera_error = kit::attr("oxbel.io.camera.base", "CameraError");
    py::object build_camera = kit::attr("oxbel.io.factory", "build_camera");

    py::object params = args.attr("param");
    py::dict settings;
    for (py::handle pair : own("_kv")(params)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        settings[kv[0]] = kv[1];
    }
    // Devices are selected by comparing serials as text, so the serial goes
    // on exactly as typed: 0012345 must not become the number 12345.
    if (!params.is_none()) {
        for (py::handle item : params) {
            auto [key, raw] = split_item(item);
            if (kit::equal(key, py::str("serial"))) settings["serial"] = raw;
        }
    }
    py::object path = args.attr("path"), driver = args.attr("driver"), path_key = py::none();
    if (!kit::is_none_or_empty_text(path)) {
        path_key = path_setting(driver, path);
        settings[path_key] = path_value(path, driver);
    }
    say_unread(driver, settings, path_key);
    py::object missing = missing_setting(driver, settings);
    if (!missing.is_none()) return fail(missing);
    py::object silent = unanswered(driver, settings);
    if (!silent.is_none()) return fail(silent);
    py::object out = args.attr("out");
    py::object unwritten = unwritable(out);
    if (!unwritten.is_none()) return fail(unwritten);
    if (!path_key.is_none() && !opens_a_stream(driver))
        settings[path_key] = py::str(kit::path(settings[path_key]).attr("resolve")());

    py::dict camera_entry;
    camera_entry["driver"] = driver;
    camera_entry["params"] = settings;
    py::dict description;
    description["camera"] = camera_entry;

    py::object camera = py::none();
    py::object frame = py::none();
    py::object failure = py::none();
    try {
        camera = build_camera(description);
        camera.attr("open")();
        frame = camera.attr("grab")();
    } catch (py::error_already_set& error) {
        if (!error.matches(camera_error) && !error.matches(PyExc_ValueError)) {
            py::error_scope keep;
            if (!camera.is_none()) kit::quietly([&] { camera.attr("close")(); });
            throw;
        }
        failure = py::str(kit::exception_of(error));
    } catch (...) {
        py::error_scope keep;
        if (!camera.is_none()) kit::quietly([&] { camera.attr("close")(); });
        throw;
    }
    if (!camera.is_none()) kit::quietly([&] { camera.attr("close")(); });
    if (!failure.is_none()) return fail(failure);
    if (frame.is_none()) return fail(py::str("no frame"));

    py::object reason = py::none();
    kit::catching([&] { write_image(cv2, out, frame); },
                  [&](py::error_already_set& error) { reason = py::str(kit::exception_of(error)); });
    if (!reason.is_none()) return fail(kit::format("could not write image to {}: {}", shown_name(out), reason));
    py::tuple shape = frame.attr("shape");
    emit(kit::format("{}{}x{} -> {}", OK, shape[1], shape[0], shown_name(out)));
    return 0;
}

// ------------------------------------------------------------- trigger

py::object json_loads(py::handle text) { return kit::call("json", "loads", text); }

int trigger(py::object args) {
    py::str target = kit::format("{}/runtime/trigger", py::str(args.attr("url")).attr("rstrip")("/"));
    py::object body = kit::call("json", "dumps", own("_kv_dict")(args.attr("meta"))).attr("encode")("utf-8");
    py::dict headers;
    headers["Content-Type"] = "application/json";
    // A server reachable beyond loopback runs with a token; the token itself
    // never appears in a printed line.
    py::object token = kit::attr("os", "environ").attr("get")("OXBEL_TOKEN", "");
    if (py::bool_(token)) {
        py::object problem = kit::call("oxbel.config", "token_problem", token);
        if (!problem.is_none()) return fail(kit::format("OXBEL_TOKEN: {}", problem));
        headers["Authorization"] = kit::format("Bearer {}", token);
    }
    py::object request = kit::call("urllib.request", "Request", target, py::arg("data") = body,
                                   py::arg("headers") = headers, py::arg("method") = "POST");
    py::object http_error = kit::attr("urllib.error", "HTTPError");
    py::object url_error = kit::attr("urllib.error", "URLError");

    py::object raw;
    try {
        py::object reply = kit::call("urllib.request", "urlopen", request, py::arg("timeout") = args.attr("timeout"));
        try {
            raw = reply.attr("read")();
        } catch (...) {
            py::error_scope keep;
            kit::quietly([&] { reply.attr("close")(); });
            throw;
        }
        kit::quietly([&] { reply.attr("close")(); });
    } catch (py::error_already_set& error) {
        if (error.matches(http_error)) {
            py::object refusal = kit::exception_of(error);
            py::object text = py::str("");
            kit::catching([&] { text = refusal.attr("read")().attr("decode")("utf-8", "replace"); },
                          [](py::error_already_set&) {});
            kit::quietly([&] { refusal.attr("close")(); });
            py::object detail = text;
            kit::catching(
                [&] {
                    py::object parsed = json_loads(text);
                    if (!py::isinstance<py::dict>(parsed)) return;  // a list or a number: show the body
                    detail = parsed.attr("get")("detail", text);
                    if (py::isinstance<py::dict>(detail)) detail = detail.attr("get")("message", detail);
                },
                [](py::error_already_set&) {});
            return fail(kit::format("{}: {}", refusal.attr("code"), detail));
        }
        // No answer at all: refused, unresolvable, timed out, dropped.
        py::object reason;
        if (error.matches(url_error)) {
            reason = kit::exception_of(error).attr("reason");
            // A reason in words ("unknown url type", "no host given") is an
            // address the client cannot use: the caller's error, not the server's.
            if (!py::isinstance(reason, py::handle(PyExc_OSError))) throw;
        } else if (error.matches(PyExc_OSError)) {
            py::object exc = kit::exception_of(error);
            reason = py::bool_(py::str(exc)) ? py::object(py::str(exc)) : exc.attr("__class__").attr("__name__");
        } else {
            throw;
        }
        emit(kit::format("{}cannot reach {}: {}\n        is `oxbel serve` running there?", BAD, target, reason), true);
        return 1;
    }

    py::object reply_object = py::none();
    kit::catching([&] { reply_object = json_loads(raw); }, [](py::error_already_set&) {});
    if (!py::isinstance<py::dict>(reply_object)) {
        py::object shown = raw.attr("decode")("utf-8", "replace")[py::slice(0, 200, 1)];
        return fail(kit::format("{} answered, but not with a JSON object: {}", target, shown));
    }
    emit(kit::format("{}{}  {}", OK, reply_object.attr("get")("status", "fired"), target));
    return 0;
}

}  // namespace

PYBIND11_MODULE(sitebench, m) {
    m.doc() = "`oxbel io`: hand tests of cameras, PLC coils, result sinks, a fake PLC and the software trigger.";
    m.attr("OK") = py::str(OK);
    m.attr("BAD") = py::str(BAD);
    m.attr("DIM") = py::str(DIM);
    m.attr("_EXAMPLES") = py::str(EXAMPLES);
    m.attr("_WALKTHROUGH") = py::str(WALKTHROUGH);

    kit::def(m, "add_parser", &add_parser, py::arg("sub"), "Register `oxbel io` and its actions on the main sub-commands.");
    kit::def(m, "cmd_help", &cmd_help, py::arg("args"), "Print the examples page, or the walkthrough; returns 0.");
    kit::def(m, "cmd_fake_plc", &fake_plc, py::arg("args"), "Run fake PLCs and print changes until Ctrl+C.");
    kit::def(m, "cmd_sink_test", &sink_test, py::arg("args"), "Probe a result sink without writing to it.");
    kit::def(m, "cmd_coil_pulse", &coil_pulse, py::arg("args"), "Switch a PLC coil on and off again.");
    kit::def(m, "pulse_coil", &pulse_coil, py::arg("host"), py::arg("port"), py::arg("unit_id"), py::arg("coil"),
             py::arg("hold_ms"), "Switch a PLC coil on for hold_ms and off again; ConnectionError when it cannot.");
    kit::def(m, "cmd_cameras", &cameras, py::arg("args"), "List the GenTL producers and the cameras they see.");
    kit::def(m, "cmd_capture", &capture, py::arg("args"), "Grab one frame and write it to an image file.");
    kit::def(m, "cmd_trigger", &trigger, py::arg("args"), "Fire the software trigger of a running server.");
    kit::def(m, "_print", &print_info, py::arg("info"), py::arg("keys") = py::tuple(),
             "Print `info` as aligned key/value lines, skipping absent, None and empty values.");
    kit::def(m, "_kv", &kv, py::arg("pairs"), "(key, coerced value) pairs of KEY=VALUE texts, produced lazily.");
    kit::def(m, "_kv_pair", &kv_pair, py::arg("item"), "(key, coerced value) of one KEY=VALUE text.");
    kit::def(m, "_kv_dict", &kv_dict, py::arg("pairs"), "A dict of the pairs of _kv; a later key wins.");
    kit::def(m, "_coerce", &coerce, py::arg("raw"), "A boolean, int or float when the text reads as one, else the text.");
    kit::def(m, "_quiet_library_logs", &quiet_library_logs,
             "Silence pymodbus's own loggers unless OXBEL_DEBUG is set.");
}
