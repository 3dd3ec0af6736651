// `oxbel duduz`: the guide of the one inspection module trained on site,
// which this build does not hold: it says so, and how a line teaches anomalies
// instead. It prints a fixed text and runs nothing, because a site checklist
// wants the line that was typed, not a tool that typed it.
#include "kit/kit.hpp"

namespace {

constexpr const char* GUIDE = R"GUIDE(Train your own anomaly model (duduz) and move it between machines.

This build does not train duduz models and does not inspect with them: it holds neither
the duduz training pipeline nor an inspector that reads a trained duduz bundle. A product
with the duduz module is refused at creation, `oxbel models link` writes nothing, and
`oxbel doctor` says so too. For anomalies taught from good samples on this PC, without a
GPU, a line uses the module patchcore (its DINOv2 backbone file placed by hand) or anomaly
instead. What follows is how that is done with this build.


1. CHOOSE THE MODULE
--------------------
  anomaly       taught from good pictures alone; no model file, no GPU
  patchcore     taught from good pictures with a DINOv2 backbone; its ONNX file is
                placed by hand in the folder patchcore of the weights folder
                (docs/weights.md says which file, and what it must be)

  The weights folder is the one doctor prints under "where things are":

    oxbel doctor

  A teach of patchcore without its backbone file is refused, naming where it looked.


2. TEACH
--------
  In the dashboard: Products -> create a product with the module anomaly or patchcore
  -> Teach -> 20 or more pictures of good parts from the line's camera -> Teach.
  Fewer still teach, with a warning; so does a set whose pictures all scored alike.
  The threshold is set from the good pictures' scores; docs/site.md tells how to make
  the check more or less strict. Defects that still pass as OK: Calibrate, beside
  Teach, with pictures of good parts and of bad ones puts the threshold between them.


3. CARRY IT TO ANOTHER MACHINE
------------------------------
  On the PC that taught it:

    oxbel product export <product-id> -o line-a.zip

  Teaching images are not included: they are photographs of your parts. Add
  --with-images only when they are meant to travel.

  On the line PC:

    oxbel product import line-a.zip

  Import refuses a damaged package and refuses to overwrite silently. The dashboard
  offers both under Products.


4. WHEN IT GOES WRONG
---------------------
    oxbel doctor                        what is missing, and the command that fixes it
    set OXBEL_DEBUG=1                   full server logs
)GUIDE";

py::handle self_module;

void add_parser(py::object sub) {
    py::object parser = sub.attr("add_parser")(
        "duduz", py::arg("help") = "how to train your own anomaly model, step by step",
        py::arg("description") = self_module.attr("GUIDE"),
        // The guide keeps its own line breaks and indentation on the help screen.
        py::arg("formatter_class") = kit::attr("argparse", "RawDescriptionHelpFormatter"));
    py::list choices;
    choices.append("help");
    parser.attr("add_argument")("topic", py::arg("nargs") = "?", py::arg("choices") = choices,
                                py::arg("default") = py::none(),
                                py::arg("help") = "accepted for symmetry with `oxbel io help`; the output is the same");
    parser.attr("set_defaults")(py::arg("func") = self_module.attr("cmd_duduz"));
}

int cmd_duduz(py::object args) {
    py::object text = kit::call("oxbel.langpick", "guide", "teachcmd.GUIDE", self_module.attr("GUIDE"));
    py::print(text);
    return 0;
}

}  // namespace

PYBIND11_MODULE(teachcmd, m) {
    m.doc() = "The `oxbel duduz` guide command.";
    self_module = m;
    self_module.inc_ref();
    m.attr("GUIDE") = py::str(GUIDE);
    kit::def(m, "add_parser", &add_parser, py::arg("sub"), "Register `oxbel duduz` on the main sub-command set.");
    kit::def(m, "cmd_duduz", &cmd_duduz, py::arg("_args"), "Print the duduz guide (Korean in Korean mode); returns 0.");
}
