// The language of the command line: English unless a flag or OXBEL_LANG asks
// for Korean, and the swap of every help text and guide for its Korean twin.
//
// The flags are not parser options: by the time a parser parses, its help
// texts are already written, so the flags are taken out of argv first and the
// finished parser tree is translated in place. English mode imports nothing.
#include "kit/kit.hpp"

namespace {

constexpr const char* KOREAN = "oxbel.hangulpage";

// The module object; its attributes are the state (_lang, _BY_TEXT, _FLAGS),
// read at every call so a test's change is what the functions see.
py::handle self_module;

py::object state(const char* name) { return self_module.attr(name); }

bool is_ko() { return kit::equal(state("_lang"), py::str("ko")); }

py::list consume_lang_flags(py::iterable argv) {
    py::object value = kit::attr("os", "environ").attr("get")("OXBEL_LANG", "");
    bool korean = py::bool_(py::str(value).attr("lower")().attr("startswith")("ko"));
    py::object flags = state("_FLAGS");
    py::list rest;
    for (py::handle item : argv) {
        // Only the whole item, case-sensitive: "--Ko" or "-hangul=1" reach the parser.
        if (PyUnicode_Check(item.ptr())) {
            if (kit::contains(flags, item)) {
                korean = true;
                continue;
            }
        }
        rest.append(item);
    }
    self_module.attr("_lang") = py::str(korean ? "ko" : "en");
    return rest;
}

py::object lang() { return state("_lang"); }

py::object by_text() {
    py::object cached = state("_BY_TEXT");
    if (!cached.is_none()) return cached;
    // The English guides are read from the modules that print them, at this
    // moment, so the Korean module never holds a second copy that could drift.
    kit::import("oxbel.cli");
    kit::import("oxbel.recipebook");
    kit::import("oxbel.sitebench");
    kit::import("oxbel.teachcmd");
    py::object guides = kit::attr(KOREAN, "GUIDES");
    py::dict mapping;
    // The five guides, each named after the module attribute that holds its
    // English text; a name missing from GUIDES is an error, not a gap.
    const std::pair<const char*, const char*> places[] = {
        {"oxbel.recipebook", "GUIDE"},     {"oxbel.sitebench", "_EXAMPLES"}, {"oxbel.sitebench", "_WALKTHROUGH"},
        {"oxbel.cli", "_SERVE_EXAMPLES"}, {"oxbel.teachcmd", "GUIDE"}};
    for (auto& [module, attribute] : places) {
        py::str name(std::string(module + 6) + "." + attribute);  // "sitebench._WALKTHROUGH"
        py::object english = kit::import(module).attr(attribute);
        mapping[english] = guides[name];
    }
    // Stored only once complete: a failure leaves the cache unset for a retry.
    self_module.attr("_BY_TEXT") = mapping;
    return std::move(mapping);
}

py::object t(py::object text) {
    if (!is_ko() || kit::is_none_or_empty_text(text)) return text;
    py::dict help = kit::attr(KOREAN, "HELP");
    py::object found = help.attr("get")(text);
    if (!found.is_none()) return found;
    return state("_by_text")().attr("get")(text, text);
}

py::object guide(py::object name, py::object english) {
    if (!is_ko()) return english;
    return kit::attr(KOREAN, "GUIDES").attr("get")(name, english);
}

bool has_text(py::handle value) {
    return !value.is_none() && py::bool_(py::reinterpret_borrow<py::object>(value));
}

void walk(py::object parser, py::object seen) {
    py::object key = py::int_(reinterpret_cast<std::uintptr_t>(parser.ptr()));
    if (kit::contains(seen, key)) return;
    seen.attr("add")(key);

    py::object translate = state("t");
    for (const char* name : {"description", "epilog"}) {
        py::object text = parser.attr(name);
        if (has_text(text)) parser.attr(name) = translate(text);
    }
    py::object suppress = kit::attr("argparse", "SUPPRESS");
    py::object subparsers = kit::attr("argparse", "_SubParsersAction");
    py::object recurse = state("_walk");
    for (py::handle action : py::iterable(parser.attr("_actions"))) {
        py::object help = action.attr("help");
        // A hidden option stays hidden: SUPPRESS is compared by identity.
        if (has_text(help) && !help.is(suppress)) action.attr("help") = translate(help);
        if (!py::isinstance(action, subparsers)) continue;
        // The one-line entries the parent lists for its sub-commands.
        py::object listed = py::getattr(action, "_choices_actions", py::list());
        for (py::handle entry : py::iterable(listed)) {
            py::object entry_help = entry.attr("help");
            if (has_text(entry_help)) entry.attr("help") = translate(entry_help);
        }
        for (py::handle child : py::iterable(action.attr("choices").attr("values")())) {
            recurse(child, seen);
        }
    }
}

void translate_parser(py::object parser) {
    if (!is_ko()) return;
    state("_walk")(parser, py::set());
}

}  // namespace

PYBIND11_MODULE(langpick, m) {
    m.doc() = "Language of the command line (English or Korean) and translation of its help texts.";
    self_module = m;
    self_module.inc_ref();  // read by every call; kept even if sys.modules drops it

    py::set flags;
    for (const char* flag : {"-hangul", "--hangul", "--ko", "-ko"}) flags.add(py::str(flag));
    m.attr("_FLAGS") = flags;
    m.attr("_lang") = py::str("en");
    m.attr("_BY_TEXT") = py::none();

    kit::def(m, "consume_lang_flags", &consume_lang_flags, py::arg("argv"),
             "argv without the language flags; sets the language from OXBEL_LANG and the flags.");
    kit::def(m, "lang", &lang, "The language of this process: 'en' or 'ko'.");
    kit::def(m, "is_ko", &is_ko, "True when Korean is selected.");
    kit::def(m, "t", &t, py::arg("text"),
             "The Korean text for an English help text or a complete English guide; the text itself otherwise.");
    kit::def(m, "guide", &guide, py::arg("name"), py::arg("english"),
             "The guide to print: the Korean guide registered under `name` in Korean mode, else `english`.");
    kit::def(m, "translate_parser", &translate_parser, py::arg("parser"),
             "Replace the texts of a finished argparse tree by their Korean texts (Korean mode only).");
    kit::def(m, "_by_text", &by_text, "Each long guide's English text mapped to its Korean text (built once).");
    kit::def(m, "_walk", &walk, py::arg("parser"), py::arg("seen"),
             "Translate one parser and its sub-parsers; `seen` holds the ids of parsers already done.");
}
