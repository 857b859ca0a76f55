// Compiling a record's JSON reader and writer once.
//
// A large record family (a history document with its versions) costs seconds to
// instantiate in every unit that reads or writes it. KELVO_RECORD_IO_EXTERN(R), after
// the record's RecordSpec in its header, declares R's reader (from text and from a
// parsed value) and writer as instantiated elsewhere; KELVO_RECORD_IO_INSTANTIATE(R),
// in one .cc that includes record_io.h, instantiates them. Every entry point of
// record_io.h, and every record that holds an R, then calls the one copy.
#pragma once

namespace kelvo::kit {

class JsonWriter;
class TextSource;
class ValueSource;

template <class T>
void write_value(JsonWriter& w, const T& v);
template <class Src, class T>
void read_value(Src& src, T& out);

}  // namespace kelvo::kit

#define KELVO_RECORD_IO_EXTERN(R)                                         \
  namespace kelvo::kit {                                                  \
  extern template void write_value<R>(JsonWriter&, const R&);             \
  extern template void read_value<TextSource, R>(TextSource&, R&);        \
  extern template void read_value<ValueSource, R>(ValueSource&, R&);      \
  }

#define KELVO_RECORD_IO_INSTANTIATE(R)                                    \
  namespace kelvo::kit {                                                  \
  template void write_value<R>(JsonWriter&, const R&);                    \
  template void read_value<TextSource, R>(TextSource&, R&);               \
  template void read_value<ValueSource, R>(ValueSource&, R&);             \
  }
