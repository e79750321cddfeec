// A stand-in for the headless browser of the speech bridge. It writes its
// arguments (one per line) to $CORVANE_FAKE_BROWSER_DIR/args once started (and a
// line to .../runs for each start), then
// acts as the page would, by $CORVANE_FAKE_BROWSER_MODE:
//   result      loads the page and the audio, posts a one-segment transcript whose
//               text names the audio's byte count, then waits to be stopped
//   error       posts {} to /error;  error_text  posts {"error": "model exploded"}
//   error_stack posts a page error with a stack trace, the run's address in both
//   empty       posts a result without segments
//   exit        exits with code 3 at once
//   loop_unless_conservative  posts a looping hallucination unless the page
//               asks for the conservative mode, then a plain sentence
//   wait        does nothing until it is stopped (the test acts as the page)
//   stubborn    as wait, but ignores the terminate signal
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string request(int port, const std::string& method, const std::string& target, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "";
  }
  std::string text = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (method == "POST") {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto split = reply.find("\r\n\r\n");
  return split == std::string::npos ? "" : reply.substr(split + 4);
}

void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("CORVANE_FAKE_BROWSER_DIR");
  const char* mode_env = std::getenv("CORVANE_FAKE_BROWSER_MODE");
  const std::string mode = mode_env != nullptr ? mode_env : "result";
  if (mode == "stubborn") signal(SIGTERM, SIG_IGN);
  if (dir != nullptr) {
    std::ofstream out(std::string(dir) + "/args.tmp");
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    out.close();
    std::rename((std::string(dir) + "/args.tmp").c_str(), (std::string(dir) + "/args").c_str());
    std::ofstream runs(std::string(dir) + "/runs", std::ios::app);
    runs << "run\n";
  }
  const std::string url = argc > 1 ? argv[argc - 1] : "";
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return 2;
  const int port = std::atoi(url.c_str() + prefix.size());
  const auto query = url.find("?token=");
  if (query == std::string::npos) return 2;
  const std::string token = url.substr(query + 7);

  if (mode == "exit") return 3;
  if (mode == "wait" || mode == "stubborn") wait_forever();
  if (mode == "error") {
    request(port, "POST", "/error?token=" + token, "{}");
  } else if (mode == "error_text") {
    request(port, "POST", "/error?token=" + token, "{\"error\": \"model exploded\"}");
  } else if (mode == "error_stack") {
    const std::string address = url.substr(0, url.find('?')) + "audio.wav?token=" + token;
    request(port, "POST", "/error?token=" + token,
            "{\"error\": \"TypeError: Failed to fetch " + address + "\\n    at main (" + url +
                ":3:9)\\n    at async run\"}");
  } else if (mode == "empty") {
    request(port, "POST", "/result?token=" + token, "{\"provider\": \"transformers_js_browser_wasm\", \"segments\": []}");
  } else if (mode == "loop_unless_conservative") {
    const std::string page = request(port, "GET", "/?token=" + token, "");
    std::string text = "今日はいい天気ですね";
    if (page.find("conservative: true") == std::string::npos) {
      text.clear();
      for (int i = 0; i < 60; ++i) text += "あ";
    }
    request(port, "POST", "/result?token=" + token,
            "{\"provider\": \"transformers_js_browser_wasm\", \"segments\": [{\"start\": 0.0, \"end\": 30.0, "
            "\"text\": \"" + text + "\"}], \"text\": \"" + text + "\"}");
  } else {
    const std::string page = request(port, "GET", "/?token=" + token, "");
    if (page.find("Short transcription") == std::string::npos) return 4;
    const std::string audio = request(port, "GET", "/audio.wav?token=" + token, "");
    const std::string text = "audio " + std::to_string(audio.size()) + " bytes";
    request(port, "POST", "/result?token=" + token,
            "{\"provider\": \"transformers_js_browser_wasm\", \"model\": \"m\", \"language\": \"ja\", "
            "\"segments\": [{\"start\": 0.0, \"end\": 2.5, \"text\": \"" + text + "\"}], \"text\": \"" + text + "\"}");
  }
  wait_forever();
}
