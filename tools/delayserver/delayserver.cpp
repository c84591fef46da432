// delayserver: an HTTP/1.0 server on 127.0.0.1 for the whole-run benchmark that
// answers every request after a fixed delay, with a small page whose title names
// the page. One thread per connection, each sleeping to an absolute deadline, so
// that replies leave within tens of microseconds of their delay.
//
//   delayserver PORT DELAY_MS LOGFILE
//
// Writes "<request arrived> <reply sent> <connection>" (times in seconds since the
// epoch, the connection as a number) per reply to LOGFILE. Keeps a connection open when the request
// asks for "keep-alive". Runs until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

long g_delay_ns = 0;
std::FILE* g_log = nullptr;
std::mutex g_log_mu;

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void Serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const double arrived = Now();
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool keep = head.find("\nconnection: keep-alive") != std::string::npos;
    // The page number: the name of the requested document without its extension.
    std::string target = head.substr(0, head.find("\r\n"));
    std::size_t sp1 = target.find(' '), sp2 = target.rfind(' ');
    target = sp1 != std::string::npos && sp2 > sp1 ? target.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    std::string page = target.substr(target.rfind('/') + 1);
    page = page.substr(0, page.find('.'));

    deadline.tv_nsec += g_delay_ns;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    const std::string body = "<html><head><title>Page " + page +
                             " of the bench site</title></head><body><p>Page " + page +
                             "</p></body></html>\n";
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n" +
                        (keep ? "Connection: keep-alive\r\n" : "") + "\r\n" + body;
    const bool sent = SendAll(fd, reply);
    const double replied = Now();
    {
      std::lock_guard<std::mutex> lock(g_log_mu);
      std::fprintf(g_log, "%.6f %.6f %d\n", arrived, replied, fd);
      std::fflush(g_log);
    }
    if (!sent || !keep) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delayserver PORT DELAY_MS LOGFILE\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  g_delay_ns = static_cast<long>(std::atof(argv[2]) * 1e6);
  g_log = std::fopen(argv[3], "w");
  if (g_log == nullptr || g_delay_ns < 0 || g_delay_ns >= 1000000000L) {
    std::fprintf(stderr, "delayserver: bad arguments\n");
    return 2;
  }
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 128) != 0) {
    std::perror("delayserver");
    return 1;
  }
  // The default timer slack (50 us) would add to every delay; the connection
  // threads inherit this setting.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(Serve, fd).detach();
  }
}
