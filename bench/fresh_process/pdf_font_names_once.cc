// The font names of one document in a process of its own, as a capture reads them:
// the file's first 8 MiB read into memory, the names printed one a line. Run by the PDF
// font names benchmark beside pdffonts, which it is timed against as a process too.
//
//   kelvo_bench_pdf_font_names FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "analysis/document_font_names.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::string data(kelvo::analysis::kFontScanPrefixBytes, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  for (const std::string& name : kelvo::analysis::extract_document_font_names(data, argv[1])) {
    std::printf("%s\n", name.c_str());
  }
  return 0;
}
