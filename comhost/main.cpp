// gishost-com: the stand-in host as an automation server. It serves the
// model's application object in the running object table until "quit" (or
// the end of stdin) and takes test controls on stdin; see README.md.
#include "comhost/ComObjects.h"
#include "comhost/Control.h"
#include "comhost/DataFile.h"
#include "host/com/ComHost.h"
#include "hostmodel/model/Model.h"
#include "text/Unicode.h"

#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr UINT kCommand = WM_APP + 1;

void Say(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Reads stdin on a thread of its own and hands each line to the main thread,
// which owns the model and the COM objects; the end of input means quit.
void ReadCommands(DWORD mainThread) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        pending.append(buffer, got);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            PostThreadMessageW(mainThread, kCommand, 0, reinterpret_cast<LPARAM>(new std::string(line)));
        }
    }
    PostThreadMessageW(mainThread, kCommand, 0, reinterpret_cast<LPARAM>(new std::string("quit")));
}

bool Answers(tavrel::ITavrelApplication& app) {
    try {
        app.Selection();
        return true;
    } catch (const tavrel::HostError&) {
        return false;
    }
}

int Usage() {
    std::fputs("usage: gishost-com FILE.json | --sample\n", stderr);
    return 2;
}

int Serve(hostmodel::Host& host, tavrel::FaultPlan& faults, const std::string& file) {
    comhost::Control control(
        host, faults, [&](const std::string& to) { comhost::SaveDataFile(host.Data(), to.empty() ? file : to); },
        comhost::LiveObjects);
    host.SetCallHook([&](std::string_view op, std::uint64_t call) { control.OnCall(op, call); });
    // The host ends without answering the call under way, as a crash would.
    faults.SetExitHandler([] { TerminateProcess(GetCurrentProcess(), 3); });

    // One host at a time: a second would share the class in the table, and a
    // client could not tell which one it reached. A dead one's entry does not count.
    if (auto other = tavrel::AttachToHost(); other && Answers(*other)) {
        std::fputs("gishost-com: another gishost-com is running\n", stderr);
        return 1;
    }
    IUnknown* app = comhost::NewApplication(host.Application());
    DWORD cookie = 0;
    const HRESULT hr = RegisterActiveObject(app, comhost::HostClassId(), ACTIVEOBJECT_STRONG, &cookie);
    if (FAILED(hr)) {
        app->Release();
        std::fprintf(stderr, "gishost-com: cannot enter the running object table (%08lX)\n", hr);
        return 1;
    }
    // A thread message queue exists before the reader posts to it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    std::thread reader(ReadCommands, GetCurrentThreadId());
    reader.detach();
    Say("ready");

    while (!control.Quit() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == nullptr && msg.message == kCommand) {
            std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(msg.lParam));
            const std::string answer = control.Handle(*line);
            if (control.Quit()) break;
            Say(answer);
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    RevokeActiveObject(cookie, nullptr);
    CoDisconnectObject(app, 0);
    app->Release();
    Say("ok");
    return 0;
}

// The argument as typed, in UTF-8 (argv would be the ANSI code page's).
std::string Argument(int index) {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string argument = index < count ? text::ToUtf8(args[index]) : std::string();
    LocalFree(args);
    return argument;
}

}  // namespace

int main(int argc, char**) {
    if (argc != 2) return Usage();
    const std::string argument = Argument(1);
    const std::string file = argument == "--sample" ? std::string() : argument;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    int code = 1;
    try {
        comhost::RegisterTypeLibrary();
        tavrel::FaultPlan faults;
        hostmodel::Host host = file.empty() ? hostmodel::Host(hostmodel::SampleDataset()) : comhost::OpenDataFile(file);
        code = Serve(host, faults, file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gishost-com: %s\n", e.what());
    }
    CoUninitialize();
    return code;
}
