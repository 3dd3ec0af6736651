// `oxbel duduz`: the step-by-step guide to training the one inspection module
// that is trained on site. It prints a fixed text and runs nothing, because a
// site checklist wants the line that was typed, not a tool that typed it.
#include "kit/kit.hpp"

namespace {

constexpr const char* GUIDE = R"GUIDE(Train your own anomaly model (duduz) and move it between machines.

This build does not train duduz models and does not inspect with them: it holds neither
the duduz training pipeline nor an inspector that reads a trained duduz bundle. A product
with the duduz module is refused at creation, and no step below can be carried out with
this build. For anomalies taught from good samples on this PC, without a GPU, a line uses
the module patchcore (its DINOv2 backbone file placed by hand) or anomaly instead.
What follows is the procedure of a build that holds the pipeline.

duduz is the one module with a long procedure: 10.3GB of foundation assets, about two
hours of training, then a bundle to carry to the line PCs. Check where you are with
`oxbel doctor` at every step - it tells you exactly what is missing.


1. WHAT DUDUZ NEEDS
-------------------
  inspecting    the 0.1GB encoder + the trained bundle      no GPU
  training      the 10.3GB foundation assets + a GPU        ~12GB VRAM, ~2 hours

  So a line PC never needs the 10.3GB: train on one machine, carry the bundle.

    pip install "oxbel[train]"                 timm, transformers, scipy, segment-anything
    torch: install a CUDA build yourself       https://pytorch.org/get-started/locally/

  oxbel does not pull torch in itself: the CUDA variant cannot be expressed in package
  metadata, and a wrong pick would either be very slow or replace the build you have.


2. POINT OXBEL AT THE FOUNDATION ASSETS
---------------------------------------
  Six files, about 10.3GB. Assets already on the machine are pointed at, not copied:

    oxbel models link D:\assets

  It finds pretrained_models/, logic/, imagenette2/ and models/ underneath, writes them
  to site.yaml, and survives a new terminal and a service restart.

  Folders laid out differently are named one by one:

    set OXBEL_DUDUZ_SAM_DIR=D:\assets\pretrained_models          sam_vit_h, sam_hq_vit_h
    set OXBEL_DUDUZ_TEACHER=D:\assets\models\teacher_medium.pth
    set OXBEL_DUDUZ_IMAGENET=D:\assets\imagenette2\train
    set OXBEL_DUDUZ_CKPT=D:\assets\logic                         RAM++, GroundingDINO, SAM-HQ

  Set them before `oxbel serve`: the dashboard runs inside that server and inherits
  them. On PowerShell: $env:OXBEL_DUDUZ_SAM_DIR = "D:\assets\pretrained_models", etc.

  Then check:

    oxbel doctor

  It should say `duduz: can train`. It also prints where each path came from, so a
  wrong folder is visible instead of passing quietly.


3. TRAIN
--------
  In the dashboard: Products -> create a product with the duduz module -> Teach ->
  upload good samples (16 at least; the numbers below rest on 300 or more) ->
  Start training.

  Measured on a TITAN RTX with 300 samples:
    time        ~2 hours (the step count decides it, not the sample count)
    VRAM        ~11.5GB held (the logical stage holds it for ~14 minutes)
    disk        1.1GB training cache + 120MB bundle
    result      7 files under products/<id>/duduz/

  Before it starts, oxbel refuses when the GPU is busy, a run is active or the disk is
  short: two hours is too long to find that out at the end.

  Fewer samples do not make it faster; salad_steps does:
    300 samples, 20000 steps    ~116 min
    50 samples, 20000 steps     ~114 min
    300 samples, 10000 steps    ~66 min

  More steps do not buy accuracy: measured on 17 good and 48 defective parts, 30000
  and 70000 steps separated them equally well, inside the margin of error. With a
  poor result, look at image resolution and sample count before the step count.

  The "extract tags" button needs transformers below version 5. Training does not,
  so the component prompt can be typed by hand.


4. CHECK WHAT YOU TRAINED
-------------------------
  Teaching reports the threshold in plain terms: how many good parts out of 100 would
  be judged NG. Read that number, not the sigma.

    sigma 1.0    ~20 in 100 good parts flagged (catches everything)
    sigma 2.0    ~6 in 100 good parts flagged (the default)

  Raise sigma if the line stops too often; lower it if defects get through. The
  teaching screen tells you which sigma would flag none of your samples.

  With defective samples, set the threshold from them instead of guessing from good
  ones alone. The screen also says when good and defective scores overlap so much that
  no threshold separates them - that is a model or image problem, not a threshold
  problem.


5. CARRY IT TO ANOTHER MACHINE
------------------------------
  On the training PC:

    oxbel product export <product-id> -o line-a.zip

  Teaching images are not included: they are photographs of your parts. Add
  --with-images only when they are meant to travel.

  On the line PC, which needs neither the 10.3GB nor a GPU:

    oxbel product import line-a.zip

  Import refuses a damaged package and refuses to overwrite silently. The dashboard
  offers both under Products.


6. WHEN IT GOES WRONG
---------------------
    oxbel doctor                        what is missing, and the command that fixes it
    set OXBEL_DEBUG=1                   full server logs
    oxbel models import E:\assets       load the assets from a USB drive, not the network


Order matters: get `oxbel doctor` to say `can train` before you upload a single image.
Everything in step 3 assumes step 2 is done.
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
