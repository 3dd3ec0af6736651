// The installation check that `oxbel help` prints after the main help: what
// to test, in which order, from the machine itself to the running server.
#include "kit/kit.hpp"

namespace {

// A raw string with its own delimiter, so the quotes, backslashes and line breaks in the commands
// (the escaped JSON in the curl call, the Windows paths, the trailing backslash continuations)
// reach the reader exactly as typed, with no C++ escaping. The text starts right after the opening
// parenthesis, so there is no leading blank line, and it ends with one newline before the closing
// delimiter.
constexpr const char* GUIDE = R"GUIDE(Check an installation, from the parts to the whole.

Work from top to bottom. Everything in part 1 runs without the server, so a failure there
is the machine or the configuration, not oxbel. Part 2 needs no server either; only part 3
needs one.


1. THE MACHINE ITSELF (no server)
---------------------------------
  Start with the installation check. It shows what is installed, what is missing and
  where things are stored, and names the command that fixes each module:

    oxbel doctor

  The fixes it names look like these:

    pip install "oxbel[tesseract]"             OCR with Tesseract (no PyTorch)
    pip install "oxbel[genicam]"               GenICam cameras
    pip install "oxbel[gpu]"                   ONNX on the GPU

  Model weights (the patchcore backbone, a detector) are not downloaded by this build:
  each file is placed by hand in the weights folder that doctor names, in a folder named
  after its module, and counts as present there.


2. THE PARTS (no server)
------------------------
  Camera - can this machine see the cameras? This prints the installed GenTL producers,
  then the cameras that answer, with their serial numbers. Take a serial from that list.

    oxbel io cameras

  Camera - does one deliver an image? Look at the file afterwards.

    oxbel io capture --driver harvester --param serial=14434208 -o shot.jpg
    oxbel io capture --driver file --path ./good_parts -o shot.jpg
    oxbel io capture --driver opencv --param device_index=0 -o shot.jpg

  Exposure, gain and size are set the same way, so settle them here before you touch
  the dashboard:

    oxbel io capture --driver harvester --param serial=14434208 \
        --param exposure_us=5000 --param gain=2 -o shot.jpg

  PLC - is it reachable? This only reads; it never writes to the registers.

    oxbel io sink-test plcwire --host 192.168.0.10 --port 502

  PLC - no hardware yet? Run fake ones on two ports: the inspector polls a coil on one
  and writes registers to the other.

    oxbel io fake-plc --host 0.0.0.0 --port 5020,5030 \
        --watch-coils 0 --watch 100,101,102,103

  Trigger - fire one inspection by hand, from this machine or another:

    oxbel io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  The whole trigger loop, step by step:

    oxbel io help --walkthrough


3. THE WHOLE THING (server running)
-----------------------------------
  Start it, on a spare port if 8000 is busy:

    oxbel serve --port 8000
    oxbel serve help                           ports, remote access, two at once

  Is it answering?

    curl http://127.0.0.1:8000/api/health

  On PowerShell, write `curl.exe`. Plain `curl` there is an alias of Invoke-WebRequest,
  which takes other arguments and fails on -X and -d.

  Is it serving the dashboard, not just the API? Open this address in a browser:

    http://127.0.0.1:8000/

  A blank page means the front end failed to load: look at the browser console, not at
  the server log.

  Grab a frame through the server, with the saved configuration:

    curl -X POST "http://127.0.0.1:8000/api/io/capture?driver=file" --output shot.jpg

  Fire the software trigger from outside (needs trigger.source: software):

    oxbel io trigger --url http://192.168.0.5:8000

  Run and stop from the command line. Take a product id from the list first: a fresh
  installation has no products, so there is nothing to guess.

    curl http://127.0.0.1:8000/api/products
    curl -X POST http://127.0.0.1:8000/api/runtime/start \
        -H "Content-Type: application/json" -d "{\"product_id\": \"<id>\"}"
    curl http://127.0.0.1:8000/api/runtime/status
    curl -X POST http://127.0.0.1:8000/api/runtime/stop


4. WHEN SOMETHING IS WRONG
--------------------------
  Show everything the server hides (polling lines, raw library errors):

    set OXBEL_DEBUG=1                          PowerShell: $env:OXBEL_DEBUG = "1"
    oxbel serve

  Keep a test run away from the real setup, with its own configuration and artefacts:

    set OXBEL_CONFIG_DIR=C:\oxbel-test\config
    set OXBEL_ARTIFACTS_DIR=C:\oxbel-test\artifacts
    oxbel serve --port 8010

  Which configuration file is in use, and where artefacts go:

    oxbel doctor


Order matters: part 2 failing means the machine or the config; part 3 failing after part 2
passed means the server. A problem report is much easier when it can say which part failed.
)GUIDE";

}  // namespace

// The name given here must match the file name of the built extension, or Python cannot import it
// as `recipebook`; the macro defines the module's init function, which runs once at first import.
PYBIND11_MODULE(recipebook, m) {
    m.doc() = "The English installation check printed by `oxbel help` (GUIDE).";
    // The text is turned into a Python str once, at import, and every later read of the attribute
    // returns that same object. The guide must stay valid UTF-8 for this conversion to succeed;
    // its text is plain ASCII.
    m.attr("GUIDE") = py::str(GUIDE);
}
