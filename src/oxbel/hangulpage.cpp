// The Korean texts of the command line: one-line help texts keyed by their
// exact English text, and the Korean twins of the long guides.
//
// Data only. The module imports nothing, so loading it costs a few string
// objects and can never fail for want of a package.
#include "kit/kit.hpp"

namespace {

// Pairs one parser help text with its Korean rendering. Both members point at string literals in
// static storage, so the array below needs no allocation and stays constexpr until the module
// initialiser turns it into Python objects.
struct Row {
    // Becomes the dictionary key in HELP. Two rows with the same English text collapse into one
    // entry, and the later row's Korean wins, because the loop in the initialiser assigns in array
    // order.
    const char* english;
    // Korean text stored as bytes of the source's execution character set. `py::str` decodes a
    // `const char*` as UTF-8, so the build must keep string literals in UTF-8 or these come out
    // garbled or raise at import.
    const char* korean;
};

// Keys are the English texts exactly as the parsers carry them: a key that
// drifts from its parser text stops matching and the English text shows.
constexpr Row HELP_ROWS[] = {
    {"show this help message and exit",
     "이 도움말을 보고 끝낸다"},
    {"show program's version number and exit",
     "버전을 보고 끝낸다"},
    {"Machine vision inspection for production lines",
     "생산 라인을 위한 머신비전 검사"},
    {"diagnose the installation",
     "설치 상태를 점검한다"},
    {"show this help, with worked examples",
     "이 도움말을 예시와 함께 보여준다"},
    {"run the local server and dashboard",
     "이 PC 에서 서버와 대시보드를 돌린다"},
    {"`help` shows worked examples instead of starting the server",
     "`help` 을 주면 서버를 띄우지 않고 예시를 보여준다"},
    {"bind address (default: 127.0.0.1)",
     "바인드 주소 (기본값: 127.0.0.1)"},
    {"bind port (default: 8000)",
     "바인드 포트 (기본값: 8000)"},
    {"every API request must carry this token, on loopback too; required when not on loopback",
     "모든 API 요청에 이 토큰이 있어야 한다. 루프백에서도 마찬가지다. 루프백이 아니면 반드시 준다"},
    {"reload on code changes (development)",
     "코드가 바뀌면 다시 읽어 들인다 (개발용)"},
    {"test cameras, triggers and PLC output by hand",
     "카메라, 트리거, PLC 출력을 손으로 시험한다"},
    {"Test I/O by hand. Everything here also exists as a button in the dashboard; the command line is faster on site and can be scripted.",
     "I/O 를 손으로 시험한다. 여기 있는 것은 모두 대시보드에도 버튼으로 있다. 명령줄이 현장에서 더 빠르고, 스크립트로 묶을 수 있다."},
    {"list GenTL producers",
     "GenTL 프로듀서 목록을 보여준다"},
    {"grab one frame and write it to a file",
     "프레임 하나를 찍어 파일로 저장한다"},
    {"harvester (industrial camera), file (folder of images), opencv (webcam or RTSP), hotdir. Default: file",
     "harvester(산업용 카메라), file(이미지 폴더), opencv(웹캠 또는 RTSP), hotdir. 기본값: file"},
    {"folder or URL, depending on the driver",
     "드라이버에 따라 폴더 또는 URL"},
    {"repeatable; driver options such as serial=14434208 or exposure_us=5000",
     "여러 번 쓸 수 있다. serial=14434208 이나 exposure_us=5000 같은 드라이버 옵션"},
    {"image file to write. Default: capture.jpg",
     "저장할 이미지 파일. 기본값: capture.jpg"},
    {"toggle a PLC coil to fake a digital-input trigger",
     "PLC 코일을 토글해 디지털 입력 트리거를 흉내 낸다"},
    {"must exceed the trigger poll interval or the edge is missed",
     "트리거 폴링 간격보다 길어야 한다. 짧으면 에지를 놓친다"},
    {"run a Modbus TCP PLC simulator for testing",
     "시험용 Modbus TCP PLC 시뮬레이터를 돌린다"},
    {"bind address. 0.0.0.0 lets other machines connect",
     "바인드 주소. 0.0.0.0 이면 다른 PC 도 접속할 수 있다"},
    {"port, or several comma separated: a trigger PLC and a sink PLC usually run on different ports",
     "포트, 또는 쉼표로 구분한 여러 포트: 트리거 PLC 와 출력 PLC 는 보통 다른 포트에서 돈다"},
    {"register addresses to print, comma separated",
     "출력할 레지스터 주소, 쉼표로 구분"},
    {"coil addresses to print, comma separated",
     "출력할 코일 주소, 쉼표로 구분"},
    {"show examples for every action",
     "모든 동작의 예시를 보여준다"},
    {"step by step: fire an external trigger and watch the result reach a PLC",
     "단계별로: 외부 트리거를 넣고 결과가 PLC 에 닿는 것을 본다"},
    {"probe a result sink without writing to it",
     "결과 출력처에 쓰지 않고 연결만 확인한다"},
    {"sink type, for example plcwire",
     "출력처 종류. 예: plcwire"},
    {"repeatable; anything else the sink takes",
     "여러 번 쓸 수 있다. 출력처가 받는 그 밖의 설정"},
    {"fire the software trigger on a running server",
     "돌고 있는 서버의 소프트웨어 트리거를 당긴다"},
    {"where oxbel serve is running",
     "oxbel serve 가 돌고 있는 곳"},
    {"repeatable; travels with the trigger event",
     "여러 번 쓸 수 있다. 트리거 이벤트와 함께 전달된다"},
    {"manage model weights",
     "모델 가중치를 관리한다"},
    {"fetch weights over the network",
     "네트워크로 가중치를 받는다"},
    {"repeatable; default: all",
     "여러 번 쓸 수 있다. 기본값: all"},
    {"re-download even if present",
     "이미 있어도 다시 받는다"},
    {"fetch only what that use needs. Training assets are much larger",
     "그 용도에 필요한 것만 받는다. 학습 자산은 훨씬 크다"},
    {"try our mirror before the original source",
     "원래 출처보다 우리 미러를 먼저 시도한다"},
    {"load weights from a folder (offline sites)",
     "폴더에서 가중치를 읽어 들인다 (오프라인 현장)"},
    {"folder holding the model files",
     "모델 파일이 들어 있는 폴더"},
    {"import only what that use needs. Training assets are much larger",
     "그 용도에 필요한 것만 가져온다. 학습 자산은 훨씬 크다"},
    {"point at foundation assets you already have (no copy)",
     "이미 있는 파운데이션 자산을 가리킨다 (복사하지 않는다)"},
    {"folder holding pretrained_models/ · logic/ · ...",
     "pretrained_models/ · logic/ · ... 가 들어 있는 폴더"},
    {"print the cache directory",
     "캐시 폴더를 출력한다"},
    {"what is downloaded and where",
     "무엇이 어디에 받아져 있는지 보여준다"},
    {"re-check SHA-256 of cached files",
     "캐시된 파일의 SHA-256 을 다시 확인한다"},
    {"move a taught product between machines",
     "학습된 제품을 다른 PC 로 옮긴다"},
    {"pack a taught product into one file",
     "학습된 제품을 파일 하나로 묶는다"},
    {"the .zip to write",
     "저장할 .zip"},
    {"include the teaching images. They are factory photos - off by default",
     "학습 이미지를 포함한다. 공장 사진이라 기본은 꺼져 있다"},
    {"load a product package made elsewhere",
     "다른 곳에서 만든 제품 패키지를 불러온다"},
    {"store it under a different product id",
     "다른 제품 id 로 저장한다"},
    {"replace an existing product",
     "기존 제품을 대체한다"},
    {"how to train your own anomaly model, step by step",
     "자체 이상탐지 모델 학습 절차"},
    {"accepted for symmetry with `oxbel io help`; the output is the same",
     "`oxbel io help` 와 모양을 맞추려고 받는다. 출력은 같다"},
    {"how much the console shows: critical, error, warning, info, debug or trace (default: info)",
     "콘솔에 보이는 정도: critical, error, warning, info, debug, trace (기본값: info)"},
    {"Korean: add --ko (or -ko, --hangul, -hangul) anywhere on the command line, or set OXBEL_LANG=ko",
     "한국어: 명령줄 아무 곳에나 --ko (또는 -ko, --hangul, -hangul) 를 붙이거나 OXBEL_LANG=ko 를 설정한다"},
    {"Fire the software trigger of a running oxbel serve. A server started with --token wants that token: "
     "set OXBEL_TOKEN to it (it travels with the request and is never printed).",
     "실행 중인 oxbel serve 의 소프트웨어 트리거를 당긴다. --token 으로 시작한 서버에는 그 토큰이 필요하다: "
     "OXBEL_TOKEN 에 넣어 둔다 (요청과 함께 보내지고 화면에는 찍히지 않는다)."},
    {"`help` shows this page instead of running the checks", "`help` 는 점검을 돌리지 않고 이 도움말을 보여 준다"},
    {"show this help", "이 도움말을 보여 준다"},
    {"delete downloaded or imported weights from the cache; weights placed by hand and products stay",
     "받았거나 가져온 가중치를 캐시에서 지운다. 손으로 넣은 가중치와 제품은 그대로 둔다"},
    {"repeatable; default: every module folder in the cache",
     "여러 번 쓸 수 있다. 기본값: 캐시에 있는 모든 모듈 폴더"},
    {"nothing to download in this build: its weights manifest lists no module",
     "이 빌드에는 내려받을 것이 없다: 가중치 목록에 모듈이 하나도 없다"},
    {"links nothing in this build: the assets serve duduz training, which this build does not hold",
     "이 빌드에서는 아무것도 연결하지 않는다: 그 자산은 duduz 학습용인데 이 빌드에는 duduz 가 없다"},
};

// Korean twin of recipebook.GUIDE. It is a raw string with the delimiter GUIDE, so the escaped
// quotes in the curl JSON and the Windows backslashes pass through as written. The text starts
// right after the opening parenthesis, and the newline before `)GUIDE` belongs to it, so the guide
// ends with a newline. Its parts run from checks that need no server to checks that need a running
// one.
constexpr const char* RECIPEBOOK_GUIDE = R"GUIDE(설치를 부분부터 전체까지 점검한다.

위에서 아래로 진행한다. 1 부는 모두 서버 없이 돌므로, 여기서 실패하면 oxbel 이 아니라
PC 나 설정의 문제다. 2 부도 서버가 필요 없고, 서버가 필요한 것은 3 부뿐이다.


1. 이 PC 자체 (서버 불필요)
---------------------------
  설치 점검부터 한다. 무엇이 설치됐고 무엇이 빠졌는지, 어디에 저장되는지를 보여주고,
  모듈마다 고치는 명령을 알려준다:

    oxbel doctor

  알려주는 명령은 이런 모양이다:

    pip install "oxbel[tesseract]"             Tesseract 로 OCR (PyTorch 불필요)
    pip install "oxbel[genicam]"               GenICam 카메라
    pip install "oxbel[gpu]"                   GPU 에서 ONNX

  모델 가중치(patchcore 의 백본, 검출기)는 이 빌드가 내려받지 않는다. 파일마다 doctor 가
  알려주는 가중치 폴더 안, 모듈 이름의 폴더에 손으로 넣으면 거기 있는 것으로 친다.


2. 부분별 확인 (서버 불필요)
----------------------------
  카메라 - 이 PC 가 카메라를 보는가? 설치된 GenTL 프로듀서를 보여주고, 이어서 응답하는
  카메라를 시리얼 번호와 함께 보여준다. 시리얼은 이 목록에서 고른다.

    oxbel io cameras

  카메라 - 이미지가 나오는가? 찍은 뒤 파일을 눈으로 본다.

    oxbel io capture --driver harvester --param serial=14434208 -o shot.jpg
    oxbel io capture --driver file --path ./good_parts -o shot.jpg
    oxbel io capture --driver opencv --param device_index=0 -o shot.jpg

  노출, 게인, 크기도 같은 방법으로 정하므로, 대시보드를 만지기 전에 여기서 맞춰 둔다:

    oxbel io capture --driver harvester --param serial=14434208 \
        --param exposure_us=5000 --param gain=2 -o shot.jpg

  PLC - 닿는가? 읽기만 하고 레지스터에는 절대 쓰지 않는다.

    oxbel io sink-test plcwire --host 192.168.0.10 --port 502

  PLC - 아직 하드웨어가 없는가? 가짜 PLC 를 두 포트에 띄운다. 검사기는 한쪽에서 코일을
  폴링하고 다른 쪽에 레지스터를 쓴다.

    oxbel io fake-plc --host 0.0.0.0 --port 5020,5030 \
        --watch-coils 0 --watch 100,101,102,103

  트리거 - 이 PC 나 다른 PC 에서 손으로 검사를 한 번 일으킨다:

    oxbel io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  트리거 전체 흐름을 단계별로:

    oxbel io help --walkthrough


3. 전체 (서버가 떠 있어야 한다)
-------------------------------
  서버를 띄운다. 8000 이 쓰이고 있으면 빈 포트로:

    oxbel serve --port 8000
    oxbel serve help                           포트, 원격 접속, 두 개 동시에

  응답하는가?

    curl http://127.0.0.1:8000/api/health

  PowerShell 에서는 `curl.exe` 라고 쓴다. 거기서 그냥 `curl` 은 Invoke-WebRequest 의
  별칭이라 인자가 달라서 -X 와 -d 에서 실패한다.

  API 만이 아니라 대시보드도 내주는가? 브라우저에서 이 주소를 연다:

    http://127.0.0.1:8000/

  빈 화면이면 프런트엔드가 못 읽힌 것이다. 서버 로그가 아니라 브라우저 콘솔을 본다.

  저장된 설정으로 서버를 통해 프레임 하나를 찍는다:

    curl -X POST "http://127.0.0.1:8000/api/io/capture?driver=file" --output shot.jpg

  밖에서 소프트웨어 트리거를 당긴다 (trigger.source: software 필요):

    oxbel io trigger --url http://192.168.0.5:8000

  명령줄에서 운전을 시작하고 멈춘다. 먼저 목록에서 제품 id 를 고른다. 새로 설치한 PC 에는
  제품이 없으니 짐작할 것도 없다.

    curl http://127.0.0.1:8000/api/products
    curl -X POST http://127.0.0.1:8000/api/runtime/start \
        -H "Content-Type: application/json" -d "{\"product_id\": \"<id>\"}"
    curl http://127.0.0.1:8000/api/runtime/status
    curl -X POST http://127.0.0.1:8000/api/runtime/stop


4. 뭔가 잘못됐을 때
-------------------
  서버가 숨기는 것(폴링 줄, 라이브러리의 원래 오류)을 모두 보여준다:

    set OXBEL_DEBUG=1                          PowerShell: $env:OXBEL_DEBUG = "1"
    oxbel serve

  시험 운전을 실제 설정과 떼어 놓는다. 설정과 산출물을 따로 쓴다:

    set OXBEL_CONFIG_DIR=C:\oxbel-test\config
    set OXBEL_ARTIFACTS_DIR=C:\oxbel-test\artifacts
    oxbel serve --port 8010

  어느 설정 파일을 쓰고 있는지, 산출물이 어디로 가는지:

    oxbel doctor


순서가 중요하다. 2 부가 실패하면 PC 나 설정 문제이고, 2 부를 통과한 뒤 3 부가 실패하면 서버
문제다. 어느 부분이 실패했는지 말할 수 있으면 문제 보고가 훨씬 쉬워진다.
)GUIDE";

// Korean twin of sitebench._EXAMPLES: a list of I/O commands, not an order, which points to the
// walkthrough for the ordered flow. Commands, flags and option values stay in English because they
// are typed literally. If a parser renames a flag, this text goes on showing the old one until it
// is edited by hand.
constexpr const char* IO_EXAMPLES = R"GUIDE(I/O 를 손으로 시험한다. 여기 있는 것은 대시보드에도 다 있다.
명령줄이 현장에서 더 빠르고, 스크립트로 묶을 수 있다.

  ---------------------------------------------------------------------------
  트리거를 처음 설정한다면 여기서 시작하지 말고 이것부터 본다:
    oxbel io help --walkthrough
  다른 PC 에서 트리거를 넣고 판정이 PLC 에 닿는 것까지, 전체 흐름을 순서대로
  따라간다. 이 페이지는 목록이지 순서가 아니다.
  ---------------------------------------------------------------------------

  PLC 에 닿는가?
    oxbel io sink-test plcwire --host 192.168.0.10 --port 502

  아직 PLC 가 없는가? 가짜 PLC 를 띄우고 대시보드가 그것을 가리키게 한다.
  포트가 두 개다: 검사기는 한쪽에서 코일을 폴링하고 다른 쪽에 레지스터를 쓴다.
    oxbel io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103

  코일을 토글해 디지털 입력 트리거를 흉내 낸다 (이것이 검사 한 번을 일으킨다).
    oxbel io coil-pulse --host 127.0.0.1 --port 5020 --coil 0

  이 PC 가 볼 수 있는 산업용 카메라는?
  여기 나오는 시리얼 번호를 capture 의 --param serial=... 에 넣는다.
    oxbel io cameras

  프레임 하나를 찍어서 본다.
    oxbel io capture --driver harvester --param serial=14434208 -o shot.jpg
    oxbel io capture --driver file --path ./good_parts -o shot.jpg

  돌고 있는 검사기에 지금 한 장 찍으라고 알린다 (trigger.source: software 필요).
    oxbel io trigger --url http://192.168.0.5:8000


`trigger` 를 뺀 모든 명령은 서버 없이 돈다. 그래서 서버가 왜 안 뜨는지
알아내는 도구 모음이 된다.

`oxbel io <동작> --help` 로 그 동작의 모든 옵션을 볼 수 있다.
)GUIDE";

// Korean twin of sitebench._WALKTHROUGH. The ports 5020 and 5030, coil 0 and registers 100 to 103
// recur in IO_EXAMPLES and RECIPEBOOK_GUIDE. The guides only agree with each other while these
// numbers change together in all three. The text presents them as the dashboard's defaults, with
// triggers polled on one port and results written on the other.
constexpr const char* IO_WALKTHROUGH = R"GUIDE(밖에서 진짜 디지털 입력 트리거를 넣고, 결과가 PLC 에 닿는 것까지 본다.

트리거와 결과는 따로 오간다 (PLC 포트 하나로 둘 다 받을 수 있다):
  트리거  ->  검사기가 코일을 폴링한다        (대시보드 기본값: 포트 5020)
  결과    ->  검사기가 레지스터에 쓴다        (대시보드 기본값: 포트 5030)
대시보드 기본값은 포트 두 개를 쓰므로, 가짜 PLC 를 어느 쪽으로든 띄운다:

터미널 하나에 두 포트:
    oxbel io fake-plc --host 0.0.0.0 --port 5020,5030 --watch-coils 0 --watch 100,101,102,103
또는 터미널마다 하나씩:
    oxbel io fake-plc --host 0.0.0.0 --port 5020 --watch-coils 0
    oxbel io fake-plc --host 0.0.0.0 --port 5030 --watch 100,101,102,103
띄워 둔다. 각자 지켜보는 값이 바뀔 때마다 출력한다.

그다음 대시보드에서:
  1. I/O 화면, (2) 트리거 구역: source = coilwatch,
     PLC IP 127.0.0.1, 포트 5020, 코일 0, 상승 에지. 저장.
  2. I/O 화면, (3) 출력 구역: Modbus TCP 를 켠다,
     PLC IP 127.0.0.1, 포트 5030, 레지스터 100/101/102/103. 저장.
  3. 운전을 시작한다. 트리거는 운전 중에만 검사를 만든다.
     운전을 멈추면 코일은 여전히 토글되지만 포트 5030 에는 아무것도 쓰이지 않는다.

이제 네트워크 어디서든 당긴다:
    oxbel io coil-pulse --host 127.0.0.1 --port 5020 --coil 0
펄스 한 번 = 상승 에지 한 번 = 검사 한 번. 다른 PC 에서는 127.0.0.1 대신 가짜 PLC 를
띄운 PC 의 IP 주소를 쓴다. 코일은 200 ms 동안 켜져 있다. --hold-ms 로 바꿀 수 있고,
트리거의 폴링 간격보다 길어야 한다.

터미널마다 보여야 하는 것:
  포트 5020     coil 0 = on  ->  off
  포트 5030     reg 100 = 1 (OK) 또는 2 (NG)
                reg 101 = 점수
                reg 102 = 순번 (하나씩 는다)
                reg 103 = 제품 id
  대시보드      목록에 결과가 하나 늘어난다
코일 0 이 토글되는데 포트 5030 이 조용하면, 운전 중이 아니거나
(3) 구역을 저장하지 않은 것이다.

대시보드 I/O 화면의 "코일 토글(시험)" 버튼이 서버 안에서 같은 일을 한다.
동작만 보고 싶을 때는 그쪽이 빠르지만, 다른 PC 에서 오는 네트워크 경로가
열려 있는지는 알려주지 못한다.
)GUIDE";

// Korean twin of cli._SERVE_EXAMPLES. Paths such as C:\oxbel-test\config reach Python with single
// backslashes, because a raw string treats none of them as escapes. In an ordinary literal, `\o`
// and `\a` would be read as escape sequences.
constexpr const char* SERVE_EXAMPLES = R"GUIDE(이 PC 에서 대시보드와 검사 서버를 돌린다.

  보통은 이렇게 한다. 그다음 브라우저에서 http://127.0.0.1:8000 을 연다.
    oxbel serve

  8000 이 쓰이고 있거나 다른 oxbel 이 이미 돌고 있는가? 다른 포트를 쓴다.
    oxbel serve --port 8010

  라인의 다른 PC 가 접속하게 한다. 루프백이 아니면 --token 은 필수다. 토큰 없이
  0.0.0.0 에 바인드한 서버는 이 PC 에 닿는 누구에게나 대시보드와 API 를 연다.
    oxbel serve --host 0.0.0.0 --port 8000 --token <your-own-secret>

  조용한 콘솔 (폴링 요청은 이미 숨겨져 있고, 이것은 나머지를 줄인다).
    oxbel serve --log-level warning

  무엇이 왜 실패하는지 알아낼 때 쓰는 시끄러운 콘솔. 숨겨진 폴링 줄과 라이브러리의
  원래 오류가 다시 보인다.
    set OXBEL_DEBUG=1                          PowerShell: $env:OXBEL_DEBUG = "1"
    oxbel serve

서버를 두 개 동시에 돌릴 때:
  포트만 달라서는 안 된다. 둘이 여전히 설정 파일과 산출물 폴더를 같이 쓰므로, 한쪽에서
  장치 I/O 를 저장하면 다른 쪽도 바뀐다. 두 번째 서버에는 따로 준다:
    set OXBEL_CONFIG_DIR=C:\oxbel-test\config
    set OXBEL_ARTIFACTS_DIR=C:\oxbel-test\artifacts
    oxbel serve --port 8010
  OXBEL_CACHE_DIR (받은 모델) 는 같이 써도 안전하고, 같이 쓰는 편이 낫다.

기본 저장 위치:
  설정         %APPDATA%\oxbel\site.yaml
  산출물       운전 중에 쌓이는 이미지와 로그
  캐시         받은 ONNX 가중치

멈추려면 서버를 돌리는 터미널에서 Ctrl+C 를 누른다.
`oxbel serve --help` 에 모든 옵션이 있다.
)GUIDE";

// Korean twin of teachcmd.GUIDE. The module name it carries is used as it stands. The text says
// this build neither trains nor inspects with that module, and walks through teaching with the
// anomaly and patchcore modules instead.
constexpr const char* DUDUZ_GUIDE = R"GUIDE(자체 이상탐지 모델(duduz)을 학습하고 다른 PC 로 옮긴다.

이 빌드는 duduz 모델을 학습하지 않고, 그것으로 검사하지도 않는다. duduz 학습 파이프라인도,
학습된 duduz 번들을 읽는 검사기도 들어 있지 않다. duduz 모듈을 쓰는 제품은 만들 때
거절되고, `oxbel models link` 는 아무것도 쓰지 않으며, `oxbel doctor` 도 그렇게 말한다.
이 PC 에서 양품 샘플로 가르치는 이상탐지는 GPU 없이 patchcore 모듈(DINOv2 백본 파일은
손으로 넣는다)이나 anomaly 로 한다. 아래는 이 빌드로 그것을 하는 절차다.


1. 모듈을 고른다
----------------
  anomaly       양품 사진만으로 가르친다. 모델 파일도 GPU 도 필요 없다
  patchcore     양품 사진과 DINOv2 백본으로 가르친다. 그 ONNX 파일은 가중치 폴더의
                patchcore 폴더에 손으로 넣는다
                (어떤 파일이어야 하는지는 docs/weights.md 에 있다)

  가중치 폴더는 doctor 가 "where things are" 아래에 보여주는 폴더다:

    oxbel doctor

  백본 파일 없이 patchcore 를 가르치면, 찾아본 곳을 밝히고 거절한다.


2. 가르친다
-----------
  대시보드에서: 제품 -> anomaly 나 patchcore 모듈로 제품을 만든다 -> 학습 ->
  라인 카메라로 찍은 양품 사진 20 장 이상 -> 학습.
  그보다 적어도 경고와 함께 가르친다. 사진의 점수가 모두 같을 때도 그렇다.
  임계값은 양품 사진의 점수로 정해진다. 검사를 더 엄하게 또는 느슨하게 하는 법은
  docs/site.md 에 있다. 불량이 여전히 OK 로 통과하면: 학습 옆의 보정(Calibrate)에
  양품 사진과 불량 사진을 주면 임계값을 그 둘 사이에 놓는다.


3. 다른 PC 로 옮긴다
--------------------
  가르친 PC 에서:

    oxbel product export <product-id> -o line-a.zip

  학습 이미지는 들어가지 않는다. 부품을 찍은 사진이기 때문이다. 같이 옮겨야 할 때만
  --with-images 를 붙인다.

  라인 PC 에서:

    oxbel product import line-a.zip

  가져오기는 손상된 패키지를 거절하고, 조용히 덮어쓰지 않는다. 대시보드의 제품 화면에도
  두 기능이 있다.


4. 잘 안 될 때
--------------
    oxbel doctor                        무엇이 빠졌는지, 그리고 고치는 명령
    set OXBEL_DEBUG=1                   서버 로그 전부
)GUIDE";

}  // namespace

// Runs once, when Python first imports the module, and turns the static tables into ordinary
// Python dict and str objects. After that, readers touch only module attributes and never the C++
// arrays.
PYBIND11_MODULE(hangulpage, m) {
    m.doc() = "Korean help texts (HELP, keyed by the English text) and the Korean long guides (GUIDES).";
    // Filled from HELP_ROWS, so its size is the number of distinct English keys, not the number of
    // rows.
    py::dict help;
    // The range-for walks the whole constexpr array in order. Each `py::str` builds a Python
    // string from a literal, so a row whose bytes are not valid UTF-8 makes the import raise here.
    for (const Row& row : HELP_ROWS) help[py::str(row.english)] = py::str(row.korean);
    // Published as one shared dict. Any caller that mutates it changes the lookups for the rest of
    // the process, because every import of the module returns the same object.
    m.attr("HELP") = help;
    // Each long guide is converted to a Python string once here. The GUIDES block below reads
    // these attributes back instead of converting the literals a second time.
    m.attr("RECIPEBOOK_GUIDE") = py::str(RECIPEBOOK_GUIDE);
    // IO_EXAMPLES and IO_WALKTHROUGH are separate attributes even though both serve the same
    // command group, one for the list and one for the ordered flow.
    m.attr("IO_EXAMPLES") = py::str(IO_EXAMPLES);
    m.attr("IO_WALKTHROUGH") = py::str(IO_WALKTHROUGH);
    m.attr("SERVE_EXAMPLES") = py::str(SERVE_EXAMPLES);
    // The last of the five guide attributes. GUIDES below reads all five, so each must already be
    // set when that block runs.
    m.attr("DUDUZ_GUIDE") = py::str(DUDUZ_GUIDE);
    // Named "<module>.<attribute>" after where the English twin lives.
    py::dict guides;
    // The value is the module attribute just set, so `GUIDES["recipebook.GUIDE"]` and
    // `RECIPEBOOK_GUIDE` are one object. Moving these lines above the assignments would make
    // `m.attr` raise AttributeError at import.
    guides["recipebook.GUIDE"] = m.attr("RECIPEBOOK_GUIDE");
    // The example list and the walkthrough both sit under the sitebench prefix, each keyed by the
    // name of its English guide's attribute, leading underscore included.
    guides["sitebench._EXAMPLES"] = m.attr("IO_EXAMPLES");
    guides["sitebench._WALKTHROUGH"] = m.attr("IO_WALKTHROUGH");
    // The key keeps the English attribute's leading underscore and `cli` prefix. The constant name
    // SERVE_EXAMPLES plays no part in the lookup.
    guides["cli._SERVE_EXAMPLES"] = m.attr("SERVE_EXAMPLES");
    // The constant is named after the model, but the key is named after teachcmd. Only the key
    // ties this text to its English twin, so renaming the constant changes nothing for readers of
    // GUIDES.
    guides["teachcmd.GUIDE"] = m.attr("DUDUZ_GUIDE");
    // Holds exactly five entries, one per guide constant above. A guide added to the file is
    // absent from GUIDES until a line for it is added here.
    m.attr("GUIDES") = guides;
}
