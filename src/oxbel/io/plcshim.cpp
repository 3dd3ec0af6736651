// The PLC code runs on both generations of pymodbus found on line PCs: up to
// 3.8 a Modbus unit is a "slave", from 3.9 on a "device", and the old names
// are gone in the newest releases. The library's own parameter lists and
// class names decide which name is used; version numbers are never compared,
// because back-ports and pre-releases make them lie.
//
// Nothing of the library is imported when this module loads.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.io.plcshim";

// The module object, for its memo attribute; alive as long as the process.
py::handle self_module;

bool has_parameter(py::handle callable, const char* name) {
    py::object parameters = kit::call("inspect", "signature", callable).attr("parameters");
    return kit::contains(parameters, name);
}

py::object device_kwarg() {
    py::object memo = self_module.attr("_device_kwarg_memo");
    if (!memo.is_none()) return memo;
    // Only a successful probe is remembered: a PC that gets the library while
    // the server runs works from the next call on.
    py::object client = kit::attr("pymodbus.client", "ModbusTcpClient");
    py::str found(has_parameter(client.attr("write_coil"), "device_id") ? "device_id" : "slave");
    self_module.attr("_device_kwarg_memo") = found;
    return std::move(found);
}

// On the path of every Modbus request: after the first call, one attribute
// read and a one-entry dict.
py::dict unit(py::object unit_id) {
    py::object memo = self_module.attr("_device_kwarg_memo");
    py::object key = memo.is_none() ? kit::attr(MODULE, "device_kwarg")() : memo;
    py::dict result;
    result[key] = unit_id;
    return result;
}

py::object device_context(py::kwargs blocks) {
    py::object datastore = kit::import("pymodbus.datastore");
    py::object cls = py::hasattr(datastore, "ModbusDeviceContext") ? datastore.attr("ModbusDeviceContext")
                                                                   : datastore.attr("ModbusSlaveContext");
    py::dict copy(blocks);
    return cls(**copy);
}

py::object server_context(py::object ctx) {
    py::object cls = kit::attr("pymodbus.datastore", "ModbusServerContext");
    const char* keyword = has_parameter(cls, "devices") ? "devices" : "slaves";
    py::dict kwargs;
    kwargs[keyword] = ctx;
    kwargs["single"] = true;
    return cls(**kwargs);
}

}  // namespace

PYBIND11_MODULE(plcshim, m) {
    m.doc() = "Modbus unit keyword and data stores for both pymodbus API generations.";
    self_module = m;
    self_module.inc_ref();  // read by every call; kept even if sys.modules drops it
    m.attr("_device_kwarg_memo") = py::none();

    kit::def(m, "device_kwarg", &device_kwarg,
             "The unit keyword of the installed pymodbus client requests: 'device_id' or 'slave' (remembered).");
    kit::def(m, "unit", &unit, py::arg("unit_id"),
             "{keyword: unit_id} to spread into a client request, e.g. client.write_coil(0, True, **unit(1)).");
    kit::def(m, "device_context", &device_context,
             "The data store of one Modbus unit (ModbusDeviceContext, or ModbusSlaveContext on older pymodbus).");
    kit::def(m, "server_context", &server_context, py::arg("ctx"),
             "A single-unit ModbusServerContext serving the data store `ctx`.");
}
