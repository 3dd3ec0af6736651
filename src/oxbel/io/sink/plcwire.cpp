// The verdict to the line's PLC as Modbus TCP holding registers (function 6):
// verdict code, scaled score, send sequence and product-id hash, plus an
// optional watchdog register.
//
// Link rules: an unreachable PLC at open does not stop start-up (unless
// strict_open); a failed write of a link that was up, of a result or of the
// watchdog, gets exactly one reconnect and one retry, then SinkError. A PLC
// that does not answer (a time-out, a dropped connection, not an error reply)
// takes the link down: while it is down, results and beats fail at once,
// and a reconnect is tried by a result or a beat at most once per
// reconnect_s, so a hung PLC costs one time-out per period, not two per part.
// Results are never queued here (the engine's lane queues them): a lost one
// shows at the PLC as a skipped sequence number, also one its caller never
// handed over (skip). A record stands hold_s before the next one to its
// block begins (see "The hold"). Without pymodbus the sink logs what it
// would write. A connection the sink gives up stays open towards the sink
// until the PLC has ended it: no write goes to that PLC on another
// connection before (see "Connections given up").
//
// The sequence goes on from what the PLC's sequence register holds, read
// once when the link first opens (a caller that carries the number over
// from an earlier sink of the same block hands it to continue_sequence
// before open), so the first record of a run always changes it.
//
// Settings are read from params at every use, so an edited dict takes effect
// at the next send.
#include "kit/kit.hpp"

#include "../plclink.hpp"

#include <array>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* MODULE = "oxbel.io.sink.plcwire";
constexpr long long U16_MAX = 65535;
const kit::Logger logger("oxbel.sink.modbus");
const kit::Name MODULE_NAME(MODULE), VERDICT_CODE("_VERDICT_CODE"), WRITE_REGISTER("write_register");

py::handle PlcwireSink;

py::object sink_error() { return kit::attr("oxbel.io.sink.base", "SinkError"); }

using kit::Name;
const Name HOST("host"), PORT("port"), UNIT_ID("unit_id"), STRICT_OPEN("strict_open"),
    SCORE_SCALE("score_scale"), RECONNECT_S("reconnect_s"), READ_HOLDING("read_holding_registers"),
    TIMEOUT_S("timeout_s"), TRY_CONNECT("_try_connect"), RECONNECT("_reconnect"), GIVEN_UP("_GIVEN_UP"),
    GIVEN_UP_LIMIT_S("_GIVEN_UP_LIMIT_S"), HOLD_S("hold_s"), LAST_RECORD("_LAST_RECORD"), WOKEN("_woken");

// A PLC that looks at the sequence register at least every 10 ms, and reads the record in the same scan, reads
// every record whole.
constexpr double DEFAULT_HOLD_S = 0.02;

using kit::setting;

py::str where(py::handle self) { return plclink::Link(self).where(); }

// zlib's CRC-32 (IEEE 802.3, reflected 0xEDB88320).
uint32_t crc32(const char* data, size_t size) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

long long product_hash(py::handle context) {
    py::object id = context.attr("get")("product_id", "");
    py::str text = py::str(id);
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) throw py::error_already_set();  // lone surrogates, as str.encode("utf-8") fails
    return crc32(bytes, static_cast<size_t>(size)) & U16_MAX;
}

// score * scale, clamped to 0..65535 and truncated. The test order makes NaN
// give 0 and +inf give 65535.
long long score_value(py::handle score, double scale) {
    double x = kit::to_float(score * py::float_(scale));
    if (65535.0 < x) x = 65535.0;
    if (!(x > 0.0)) x = 0.0;
    return static_cast<long long>(x);
}

// ------------------------------------------------------------- the class

void init(py::object self, py::object params) {
    kit::super(PlcwireSink, self).attr("__init__")(params);
    self.attr("_client") = py::none();
    self.attr("_connected") = false;
    self.attr("_pymodbus_ok") = true;
    self.attr("_seq") = 0;
    self.attr("_seq_known") = false;
    self.attr("_seq_unanswered") = false;
    self.attr("_retry_at") = 0.0;
    self.attr("_cancelled") = false;
    self.attr("_woken") = kit::call("threading", "Event");  // set by cancel: a hold under way ends
    self.attr("_given_up_told") = false;
    self.attr("_awaiting_reply") = false;
    self.attr("request_started") = py::none();
    self.attr("sequence_sent") = false;
}

// Numbers used up for records the PLC will never get: the caller dropped
// them. The PLC sees the gap, and the next record still carries its own.
void skip(py::object self, long long count) {
    if (count < 0) kit::raise_for(PyExc_ValueError, self, "skip: count must not be negative, got {}", count);
    self.attr("_seq") = (kit::to_int(self.attr("_seq")) + count) & U16_MAX;
}

// (last number used, whether it goes on from the PLC's own): what a later
// sink of the same block continues from.
py::tuple sequence(py::object self) {
    return py::make_tuple(self.attr("_seq"), py::bool_(self.attr("_seq_known")));
}

// Before open: go on from `last`. A number not yet based on the PLC's own
// (`known` false) counts the records used up meanwhile; the first link that
// opens adds what the PLC holds.
void continue_sequence(py::object self, long long last, bool known) {
    self.attr("_seq") = last & U16_MAX;
    self.attr("_seq_known") = known;
}

// The writes under way end before their next register, and none follows:
// the record stays unfinished at the PLC (its sequence is written last), so
// it shows there as a skipped number. For a stop that cannot wait.
void cancel(py::object self) {
    self.attr("_cancelled") = true;
    self.attr(WOKEN).attr("set")();
}

bool cancelled(py::handle self) { return py::bool_(self.attr("_cancelled")); }

// What one sequence is counted for: (host, port, unit, sequence register);
// None without a sequence register.
py::object sequence_block(py::object self) {
    py::object reg = self.attr("_reg")("seq_register", 102);
    if (reg.is_none()) return py::none();
    return py::make_tuple(self.attr("host"), self.attr("port"), self.attr("unit_id"), reg);
}

py::object reg(py::object self, py::object key, py::object fallback) {
    if (setting(self, key, fallback).is_none()) return py::none();
    return kit::int_setting(self, key, fallback);
}

double monotonic() { return kit::to_float(kit::call("time", "monotonic")); }

// ------------------------------------------------------------- the hold
//
// A PLC takes a record in its own scan: a change of the sequence register
// tells it a record is there, and it reads the record's registers then.
// Were the next record begun before, the PLC would read the next part's
// verdict beside this part's number, or miss the number altogether. So no
// record begins before the last one written to its block has stood hold_s
// since its sequence write was answered; a record that comes after a quiet
// spell goes out at once. The time is kept per block for the process (the
// module's _LAST_RECORD: sequence_block -> monotonic time), so the next
// run's first record holds too. A block without a sequence register gives
// the PLC no record to tell apart, and does not hold.

void hold(py::object self) {
    py::object block = self.attr("sequence_block");
    if (block.is_none()) return;
    py::object stood_from = kit::attr(MODULE_NAME, LAST_RECORD).attr("get")(block);
    if (stood_from.is_none()) return;
    double until = kit::to_float(stood_from) + kit::float_setting(self, HOLD_S, py::float_(DEFAULT_HOLD_S));
    py::object woken = self.attr(WOKEN);
    // An event, not a sleep: a stop that cannot wait (cancel) ends the hold, and the record is not begun.
    for (double left = until - monotonic(); left > 0 && !cancelled(self); left = until - monotonic())
        woken.attr("wait")(left);
}

void stood_from_now(py::object self) {
    py::object block = self.attr("sequence_block");
    if (!block.is_none()) kit::attr(MODULE_NAME, LAST_RECORD)[block] = monotonic();
}

// One request on the link. Until it returns, the PLC may hold it unanswered:
// its connection, if given up meanwhile, must be over at the PLC before the
// next (see "Connections given up").
// When it went out is `request_started` (None between requests): a caller
// that waits for the sink judges it by its request under way alone, not by
// a record of several.
template <class Call>
py::object request(py::handle self, Call call) {
    self.attr("_awaiting_reply") = true;
    self.attr("request_started") = monotonic();
    py::object reply;
    try {
        reply = call();
    } catch (...) {
        self.attr("request_started") = py::none();
        throw;
    }
    self.attr("request_started") = py::none();
    self.attr("_awaiting_reply") = false;
    return reply;
}

// ------------------------------------------------ connections given up
//
// A request the PLC did not answer in time may still sit in its receive
// buffer when the sink gives the connection up, and the PLC handles it
// whenever it runs again. Were a newer record written meanwhile on another
// connection, the old verdict or score could land between that record's
// registers and its sequence number: the PLC would read the record with the
// values of an earlier part. What one connection brings, the PLC handles in
// order; so a connection given up with a request unanswered is only
// half-closed (the PLC reads what is buffered, handles it, then sees the end
// and closes), and no connection to that PLC is made again before every such
// one is over at the PLC: its end or a reset read back. Meanwhile the link
// counts as down. A connection whose every request was answered is closed
// as ever: nothing of it can come late.
//
// The connections are kept per host:port for the process (the module's
// _GIVEN_UP: host:port -> list of (fd, monotonic time given up)), so the
// sink of the next run waits for them too. Every fd is read and closed only
// with the GIL held and while it is in its list.

py::list given_up_at(py::handle self) {
    py::dict registry = kit::attr(MODULE_NAME, GIVEN_UP);
    py::str key = where(self);
    // A list is never taken out once made: a thread waiting on one keeps the live one.
    if (!registry.contains(key)) registry[key] = py::list();
    return registry[key];
}

// The client's connection, if it still has one and a request on it is
// unanswered, half-closed and kept until the PLC ends it; the client closes
// its own descriptor as it always did.
void let_go(py::handle self) {
    py::object client = self.attr("_client");
    bool awaiting = py::bool_(self.attr("_awaiting_reply"));
    self.attr("_awaiting_reply") = false;
    // Every request answered: nothing of this connection can come late.
    if (client.is_none() || !awaiting) return;
    // None: never connected, or closed by the library on the PLC's end or an error, so over.
    py::object sock = kit::attr_or(client, "socket", py::none());
    if (sock.is_none()) return;
    int fd = -1;
    kit::catching([&] { fd = static_cast<int>(kit::to_int(sock.attr("fileno")())); }, [](py::error_already_set&) {});
    if (fd < 0) return;
    int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        logger.warning("%s -> closed at once: a request the PLC still holds may land in a later record",
                       kit::for_class(self, kit::format("cannot keep the connection to {} given up: {}",
                                                        where(self), std::strerror(errno))));
        return;
    }
    if (::shutdown(kept, SHUT_WR) != 0) {  // reset already: over at the PLC
        ::close(kept);
        return;
    }
    given_up_at(self).append(py::make_tuple(kept, monotonic()));
}

// True when the PLC has ended the connection: its end, or a reset, read
// back. What it still returns before (the replies of the requests it got
// late) is read and dropped.
bool ended(int fd) {
    char buffer[512];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Drops from `kept` the connections the PLC has ended, and those older than
// `limit` s (reset: a PLC that never ends a half-closed connection would
// otherwise keep its link down for good); returns how many of the latter.
int settle(py::list kept, double limit) {
    double now = monotonic();
    int reset = 0;
    py::list left;
    for (py::handle entry : kept) {
        int fd = static_cast<int>(kit::to_int(entry[py::int_(0)]));
        bool too_old = now - kit::to_float(entry[py::int_(1)]) >= limit;
        if (!ended(fd) && !too_old) {
            left.append(entry);
            continue;
        }
        if (too_old) {
            ::linger abort{1, 0};  // a reset, so that a PLC that honours it drops what it still holds
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ++reset;
        }
        ::close(fd);
    }
    if (PyList_SetSlice(kept.ptr(), 0, PY_SSIZE_T_MAX, left.ptr()) != 0) throw py::error_already_set();
    return reset;
}

// Waits, the GIL released, at most `seconds` for one of `kept` to return
// something (a reply, its end, a reset).
void wait_readable(py::list kept, double seconds) {
    std::vector<pollfd> fds;
    for (py::handle entry : kept) fds.push_back({static_cast<int>(kit::to_int(entry[py::int_(0)])), POLLIN, 0});
    kit::GilRelease released;
    ::poll(fds.data(), fds.size(), static_cast<int>(seconds * 1000) + 1);
}

// True once every connection given up to this PLC is over. A PLC that runs
// ends one at once, so a close just before is waited for, at most timeout_s.
bool given_up_over(py::object self) {
    py::list kept = given_up_at(self);
    if (py::len(kept) == 0) return true;
    double limit = kit::to_float(kit::attr(MODULE_NAME, GIVEN_UP_LIMIT_S));
    double deadline = monotonic() + kit::float_setting(self, TIMEOUT_S, py::float_(1.0));
    int reset = 0;
    for (;;) {
        reset += settle(kept, limit);
        double left = deadline - monotonic();
        if (py::len(kept) == 0 || left <= 0) break;
        wait_readable(kept, left);
    }
    if (reset > 0) {
        bool told = py::bool_(self.attr("_given_up_told"));
        self.attr("_given_up_told") = true;
        logger.log(told ? kit::DEBUG : kit::WARNING,
                   "%s -> reset it and writing on a new connection: if the PLC still holds a write of it, that "
                   "write may land in a later record",
                   kit::for_class(self, kit::format("{} did not end within {} s a connection given up when it did "
                                                    "not answer", where(self), limit)));
    }
    if (py::len(kept) == 0) return true;
    logger.debug("%s -> no new connection before it has",
                 kit::for_class(self, kit::format("{} has not yet ended {} connection(s) given up when it did not "
                                                  "answer", where(self), py::len(kept))));
    return false;
}

// The link is down. A PLC that made the sink wait (no answer within the
// time-out, a connect left hanging) is not tried again before reconnect_s
// has passed: a hung PLC costs one time-out per period, not one per part. A
// connection refused at once costs nothing: the next send tries again, so
// the first part after the PLC's return gets its record.
void link_down(py::object self, bool refused = false) {
    self.attr("_connected") = false;
    double pause = refused ? 0.0 : kit::float_setting(self, RECONNECT_S, py::float_(1.0));
    self.attr("_retry_at") = monotonic() + pause;
}

// Connects `connect` (the sink's _try_connect or _reconnect); true when
// connected. A failure takes the link down, throttled unless it came at
// once (within a quarter of timeout_s: a refusal, not a wait).
bool connect_or_down(py::object self, const kit::Name& connect) {
    double started = monotonic();
    if (py::bool_(self.attr(connect)())) {
        self.attr("_connected") = true;
        return true;
    }
    double timeout = kit::float_setting(self, TIMEOUT_S, py::float_(1.0));
    link_down(self, monotonic() - started < timeout / 4);
    return false;
}

// One holding register read from the PLC, as the sink's unit asks it; the
// reply as the client gives it (an error reply included).
py::object read_one(py::object self, py::object reg) {
    py::dict kwargs = plclink::unit_kwargs(kit::int_setting(self, UNIT_ID, py::int_(1)));
    kwargs["count"] = 1;
    py::object read = self.attr("_client").attr(READ_HOLDING);
    return request(self, [&] { return plclink::call_with(read, py::make_tuple(reg), kwargs); });
}

// The sequence goes on from the value the PLC's sequence register holds,
// plus the numbers the sink used up while it could not yet read it. Asked
// once; a PLC that does not answer the read takes the link down.
void resume_sequence(py::object self) {
    if (py::bool_(self.attr("_seq_known"))) return;
    self.attr("_seq_known") = true;
    py::object reg, failure;
    bool answered = true;
    // A register setting that does not convert is no link fault: the sends say so.
    kit::catching([&] { reg = self.attr("_reg")("seq_register", 102); }, [](py::error_already_set&) {});
    if (!reg || reg.is_none()) return;
    kit::catching(
        [&] {
            py::object reply = read_one(self, reg);
            if (plclink::is_error_reply(reply)) {
                failure = py::str(reply);
                return;
            }
            long long held = kit::to_int(reply.attr("registers")[py::int_(0)]);
            self.attr("_seq") = (held + kit::to_int(self.attr("_seq"))) & U16_MAX;
        },
        [&](py::error_already_set& error) {
            failure = kit::exception_of(error);
            answered = false;
        });
    if (!failure) return;
    // A PLC that stays silent is asked again at each reconnect: the console hears of it once.
    bool told = py::bool_(self.attr("_seq_unanswered"));
    logger.log(told ? kit::DEBUG : kit::WARNING, "%s -> the sequence goes on from %s",
               kit::for_class(self, kit::format("cannot read the sequence register {} of {}: {}", reg,
                                                where(self), failure)),
               kit::to_int(self.attr("_seq")) + 1);
    if (answered) return;
    // Asked again once the link is back: a guess carried into later runs could repeat what the PLC holds.
    self.attr("_seq_known") = false;
    self.attr("_seq_unanswered") = true;
    link_down(self);
}

py::list build_writes(py::object self, py::object result, py::object context) {
    double scale = kit::float_setting(self, SCORE_SCALE, py::float_(1000.0));
    long long score = score_value(result.attr("score"), scale);
    py::object code = kit::attr(MODULE_NAME, VERDICT_CODE).attr("get")(result.attr("verdict"), 3);

    py::object verdict_reg = self.attr("_reg")("verdict_register", 100);
    py::object score_reg = self.attr("_reg")("score_register", 101);
    py::object seq_reg = self.attr("_reg")("seq_register", 102);
    py::object product_reg = self.attr("_reg")("product_register", 103);

    // The sequence goes last: its change tells the PLC that a new record is
    // there, so every other register of the record must already hold it. A
    // master that reads the record when the sequence changes then never
    // pairs the new number with the previous product.
    py::list writes;
    if (!verdict_reg.is_none()) writes.append(py::make_tuple(verdict_reg, code));
    if (!score_reg.is_none()) writes.append(py::make_tuple(score_reg, score));
    if (!product_reg.is_none()) writes.append(py::make_tuple(product_reg, product_hash(context)));
    if (!seq_reg.is_none()) writes.append(py::make_tuple(seq_reg, self.attr("_seq")));
    return writes;
}

// `sequence_sent` turns true as the record's sequence register, its last,
// goes out: from then on a cancel cannot keep the PLC from the record, so
// one who gives up on the sink counts it as delivered.
void write_all(py::object self, py::object writes) {
    py::object client = self.attr("_client");
    if (client.is_none()) kit::raise_for(sink_error(), self, "no Modbus client - call open() first");
    // The setting itself, read at each send (a dispatch through the property
    // would cost more than the rest of the sink's work per write).
    py::dict unit = plclink::unit_kwargs(kit::int_setting(self, UNIT_ID, py::int_(1)));
    py::object write = py::reinterpret_steal<py::object>(PyObject_GetAttr(client.ptr(), WRITE_REGISTER.get()));
    if (!write) throw py::error_already_set();
    py::object seq_reg = self.attr("_reg")("seq_register", 102);
    for (py::handle pair : writes) {
        if (cancelled(self)) kit::raise_for(sink_error(), self, "cancelled before register {} was written", pair[py::int_(0)]);
        py::object reg = pair[py::int_(0)];
        bool sequence = reg.equal(seq_reg);
        // A sequence write that is never answered may still land: the next record holds from its sending.
        if (sequence) {
            self.attr("sequence_sent") = true;
            stood_from_now(self);
        }
        py::object args = py::make_tuple(reg, pair[py::int_(1)]);
        py::object reply = request(self, [&] { return plclink::call_with(write, args, unit); });
        if (plclink::is_error_reply(reply))
            kit::raise(sink_error(), "write_register({}) returned an error: {}", reg, reply);
        if (sequence) stood_from_now(self);
    }
}

bool reconnect(py::object self) {
    if (!py::bool_(self.attr("_pymodbus_ok"))) return false;
    let_go(self);
    bool connected = plclink::Link(self).reconnect();
    self.attr("_connected") = connected;
    return connected;
}

void open_link(py::object self) {
    if (auto error = kit::failure_of([] { plclink::tcp_client_class(); })) {
        if (!plclink::is_import_error(*error)) throw *error;
        logger.warning("pymodbus is not installed -> PlcwireSink runs in simulation mode (log only)");
        self.attr("_pymodbus_ok") = false;
        self.attr("_connected") = false;
        return;
    }
    self.attr("_pymodbus_ok") = true;
    // A request to the PLC must end before the interpreter goes.
    kit::stop_at_exit(self, "close");
    self.attr("_client") = self.attr("_make_client")();
    if (connect_or_down(self, TRY_CONNECT)) {
        resume_sequence(self);
        return;
    }
    py::str message = kit::for_class(self, kit::format("cannot connect to {}", where(self)));
    if (kit::flag_setting(self, STRICT_OPEN, py::bool_(false))) kit::raise(sink_error(), message);
    logger.warning("%s -> starting disconnected (will reconnect on send)", message);
}

py::object make_client(py::object self) { return plclink::Link(self).make_client(); }

// Every connection of the sink is made here, at open and at each reconnect.
bool try_connect(py::object self) {
    if (self.attr("_client").is_none() || !given_up_over(self)) return false;
    return plclink::try_connect(self.attr("_client"), logger);
}

// Makes sure of the link before a write: true when it had to be made again
// just now. While the link is down and its reconnect is not due, and when
// the reconnect fails, raises SinkError at once; `deferred` ends the message.
bool ensure_link(py::object self, const char* deferred) {
    // A connection given up since this one was made (by the last run's
    // sink) may still hold a write at the PLC: this one is made again once
    // that is over, as any new connection is.
    if (py::bool_(self.attr("_connected")) && py::len(given_up_at(self)) > 0 && !given_up_over(self))
        link_down(self, true);
    if (py::bool_(self.attr("_connected"))) return false;
    if (monotonic() >= kit::to_float(self.attr("_retry_at"))) {
        if (connect_or_down(self, RECONNECT)) resume_sequence(self);
        if (py::bool_(self.attr("_connected"))) return true;
    }
    kit::raise_for(sink_error(), self, "not connected to {} ({})", where(self), deferred);
}

// A failure of the last pass: an error reply leaves the link up (the PLC
// answered), anything else takes it down.
[[noreturn]] void give_up(py::object self, py::object failure, const char* what) {
    if (!py::isinstance(failure, sink_error())) link_down(self);
    kit::raise_for_from(sink_error(), self, failure, "{}: {}", what, failure);
}

// Writes `writes` over the link. A link that was up gets, after a failed
// pass, exactly one reconnect and one retry; a link made just now (`fresh`)
// does not: its reconnect was the retry. Raises SinkError when nothing could
// be written.
void write_linked(py::object self, py::object writes, bool fresh, int level) {
    py::object first_failure;
    kit::catching([&] { self.attr("_write_all")(writes); },
                  [&](py::error_already_set& error) { first_failure = kit::exception_of(error); });
    if (!first_failure) return;
    if (fresh || cancelled(self)) give_up(self, first_failure, "write failed");

    logger.log(level, "Modbus write failed (%s) -> reconnecting", first_failure);
    self.attr("_connected") = false;
    if (!connect_or_down(self, RECONNECT)) {
        kit::raise_for_from(sink_error(), self, first_failure, "reconnect failed {}", where(self));
    }
    kit::catching([&] { self.attr("_write_all")(writes); },
                  [&](py::error_already_set& error) { give_up(self, kit::exception_of(error), "write failed"); });
}

// One read that shows whether the PLC answers, on a link made just now or
// up as far as the sink knows: the sequence register (the verdict
// register's when it is left out), or, while the sequence is not based on
// the PLC's own yet, the read that bases it. A PLC that does not answer
// takes the link down; an error reply is an answer too (the next write says
// more).
bool ask_plc(py::object self) {
    if (!py::bool_(self.attr("_seq_known"))) {
        resume_sequence(self);
        return py::bool_(self.attr("_connected"));
    }
    double started = monotonic();
    bool answered = false;
    kit::catching(
        [&] {
            py::object reg = self.attr("_reg")("seq_register", 102);
            if (reg.is_none()) reg = self.attr("_reg")("verdict_register", 100);
            if (reg.is_none()) reg = py::int_(0);
            read_one(self, reg);
            answered = true;
        },
        [](py::error_already_set&) {});
    if (!answered) {
        double timeout = kit::float_setting(self, TIMEOUT_S, py::float_(1.0));
        link_down(self, monotonic() - started < timeout / 4);
    }
    return answered;
}

// A link that is down, tried again without a result to write: when its
// reconnect is due, a reconnect and one read. True once the PLC answered; a
// connection that takes requests and never answers stays down.
bool reconnect_and_ask(py::object self) {
    if (monotonic() < kit::to_float(self.attr("_retry_at"))) return false;
    return connect_or_down(self, RECONNECT) && ask_plc(self);
}

bool usable(py::object self) { return py::bool_(self.attr("_pymodbus_ok")) && !self.attr("_client").is_none(); }

// The run's heartbeat asks this of a link that is down (whether or not a
// watchdog register is set). A link up as far as the sink knows is left to
// the next send.
bool retry_link(py::object self) {
    if (!usable(self) || py::bool_(self.attr("_connected"))) return false;
    return reconnect_and_ask(self);
}

// Whether the PLC answers now, for a line with no part and no watchdog
// register: a link that is up is asked one read, one that is down is tried
// again as retry_link does. So an idle line shows the PLC going and coming
// back.
bool check_link(py::object self) {
    if (!usable(self)) return false;
    if (!py::bool_(self.attr("_connected"))) return reconnect_and_ask(self);
    return ask_plc(self);
}

void send_result(py::object self, py::object result, py::object context) {
    // The number is used up whatever becomes of the write: a record the PLC
    // did not get shows there as a skipped number.
    self.attr("_seq") = (kit::to_int(self.attr("_seq")) + 1) & U16_MAX;
    self.attr("sequence_sent") = false;

    if (!py::bool_(self.attr("_pymodbus_ok"))) {
        py::object writes = self.attr("_build_writes")(result, context);
        py::list items;
        for (py::handle pair : writes) items.append(kit::format("reg[{}]={}", pair[py::int_(0)], pair[py::int_(1)]));
        logger.info("[modbus-sim] %s", py::str(" ").attr("join")(items));
        return;
    }
    // The record is built once the link is there: a first reconnect moves
    // the sequence on from the PLC's own.
    bool fresh = ensure_link(self, "send deferred");
    py::object writes = self.attr("_build_writes")(result, context);
    hold(self);
    write_linked(self, writes, fresh, kit::WARNING);
}

// The watchdog keeps changing while the server lives, also on an idle line:
// a beat on a link that is down reconnects (when its reconnect is due, and
// at most once per beat) and says why when it cannot. A sink
// that was closed, or never opened, is left so.
void write_heartbeat(py::object self, py::object value) {
    py::object reg = self.attr("_reg")("heartbeat_register", py::none());
    if (reg.is_none() || !py::bool_(self.attr("_pymodbus_ok")) || self.attr("_client").is_none()) return;
    py::list writes;
    writes.append(py::make_tuple(reg, py::int_(value) & py::int_(U16_MAX)));
    bool fresh = ensure_link(self, "heartbeat not written");
    write_linked(self, writes, fresh, kit::DEBUG);
}

void close_link(py::object self) {
    kit::forget_at_exit(self);
    let_go(self);  // a write cut short by a stop may still sit at the PLC
    plclink::Link(self).close();
    self.attr("_connected") = false;
}

// ------------------------------------------------------ connection probe

void close_quietly(py::handle client) {
    kit::quietly([&] { client.attr("close")(); });
}

// Steps after the probe client exists; every way out closes it (the caller).
void probe(py::object self, py::object client, py::dict report) {
    bool raised = false;
    py::object connected;
    kit::catching([&] { connected = client.attr("connect")(); },
                      [&](py::error_already_set& error) {
                          raised = true;
                          report["message"] = kit::format("connection error: {}", kit::exception_of(error));
                      });
    if (raised) return;
    report["connected"] = py::bool_(connected);
    if (!py::bool_(report["connected"])) {
        report["message"] = kit::format(
            "cannot reach {} - check the IP, the port, the firewall, and that the PLC is powered on", where(self));
        return;
    }

    py::object address = self.attr("_reg")("verdict_register", 100);
    if (address.is_none()) address = py::int_(0);

    py::object reply;
    kit::catching(
        [&] {
            py::dict unit = plclink::unit_kwargs(self.attr("unit_id"));
            reply = client.attr("read_holding_registers")(address, py::arg("count") = 1, **unit);
        },
        [&](py::error_already_set& error) {
            raised = true;
            report["message"] =
                kit::format("연결됨({}) — 그러나 Modbus 읽기 응답 없음: {}", where(self), kit::exception_of(error));
        });
    if (raised) return;
    if (plclink::is_error_reply(reply)) {
        report["message"] = kit::format("연결됨 — 그러나 슬레이브 응답 오류(unit {}): {} (unit_id·레지스터 주소 확인)",
                                        self.attr("unit_id"), reply);
        return;
    }
    report["responding"] = true;
    report["ok"] = true;
    kit::catching([&] { report["read_value"] = py::int_(reply.attr("registers")[py::int_(0)]); },
                      [](py::error_already_set&) {});
    report["message"] = kit::format("connected and responding - {} (unit {})", where(self), self.attr("unit_id"));
}

// Read-only: one register read through a client of its own. Link and PLC
// failures end in the report; the sink's own link is never touched.
py::dict test_connection(py::object self) {
    py::dict report;
    report["host"] = self.attr("host");
    report["port"] = self.attr("port");
    report["unit_id"] = self.attr("unit_id");
    report["connected"] = false;
    report["responding"] = false;
    report["ok"] = false;
    report["simulated"] = false;
    report["read_value"] = py::none();
    report["message"] = "";

    try {
        plclink::tcp_client_class();
    } catch (py::error_already_set& error) {
        if (!plclink::is_import_error(error)) throw;
        report["simulated"] = true;
        report["message"] = "pymodbus is not installed - cannot test the connection (simulation mode)";
        return report;
    }

    py::object client = self.attr("_make_client")();
    try {
        probe(self, client, report);
    } catch (...) {
        close_quietly(client);
        throw;
    }
    close_quietly(client);
    return report;
}

}  // namespace

PYBIND11_MODULE(plcwire, m) {
    m.doc() = "Modbus TCP result sink: verdict, score, sequence and product hash as holding registers.";

    py::object verdict = kit::attr("oxbel.schemas.common", "Verdict");
    py::dict codes;
    codes[verdict.attr("OK")] = 1;
    codes[verdict.attr("NG")] = 2;
    codes[verdict.attr("ERROR")] = 3;
    m.attr("_VERDICT_CODE") = codes;
    m.attr("_U16_MAX") = U16_MAX;
    m.attr("_GIVEN_UP") = py::dict();
    m.attr("_LAST_RECORD") = py::dict();
    // How long a connection given up may stay open at the PLC before it is reset.
    m.attr("_GIVEN_UP_LIMIT_S") = 30.0;

    kit::PyClass cls(m, "PlcwireSink", {kit::attr("oxbel.io.sink.base", "ResultSink")},
                     "Writes each result to the PLC's holding registers over Modbus TCP.");
    PlcwireSink = cls.type();
    cls.def("__init__", &init, py::arg("params") = py::none())
        .def("_reg", &reg, py::arg("key"), py::arg("default"))
        .def_property("host", [](py::object self) { return kit::text_setting(self, HOST, py::str("127.0.0.1")); })
        .def_property("port", [](py::object self) { return kit::int_setting(self, PORT, py::int_(502)); })
        .def_property("unit_id", [](py::object self) { return kit::int_setting(self, UNIT_ID, py::int_(1)); })
        .def("open", &open_link)
        .def("_make_client", &make_client)
        .def("_try_connect", &try_connect)
        .def("send", &send_result, py::arg("result"), py::arg("context"))
        .def("_build_writes", &build_writes, py::arg("result"), py::arg("context"))
        .def("_write_all", &write_all, py::arg("writes"))
        .def("_reconnect", &reconnect)
        .def("write_heartbeat", &write_heartbeat, py::arg("value"))
        .def("retry_link", &retry_link)
        .def("check_link", &check_link)
        .def("skip", &skip, py::arg("count") = 1)
        .def("sequence", &sequence)
        .def("continue_sequence", &continue_sequence, py::arg("last"), py::arg("known"))
        .def("cancel", &cancel)
        .def_property("sequence_block", &sequence_block)
        .def("close", &close_link)
        .def("test_connection", &test_connection);
}
