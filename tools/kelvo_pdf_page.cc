// kelvo-pdf-page MAX_PX: the first page of the PDF on standard input drawn with its
// longer side MAX_PX, answered on standard output (pdf_page_answer). The program runs
// it as a short-lived helper so that a page poppler is slow to draw can be stopped.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "previews/pdf_page_drawing.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* end = nullptr;
  const unsigned long max_px = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || max_px > 1'000'000) return 2;
  std::string bytes;
  char buffer[64 * 1024];
  while (bytes.size() <= kelvo::previews::kPdfPreviewMaxBytes) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return 3;
    }
    bytes.append(buffer, size_t(n));
  }
  const std::string answer = kelvo::previews::pdf_page_answer(bytes, uint32_t(max_px));
  size_t written = 0;
  while (written < answer.size()) {
    const ssize_t n = ::write(1, answer.data() + written, answer.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 3;
    }
    written += size_t(n);
  }
  return 0;
}
