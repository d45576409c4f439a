#include "core/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrune::zip {

namespace {

constexpr std::uint64_t MAX_ZIP32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t REGULAR_FILE_0644 = 0100644u << 16;
// What each member adds around its name and data: the local header, and the
// directory record; the end record closes the archive.
constexpr std::uint64_t LOCAL_HEADER_BYTES = 30, DIRECTORY_RECORD_BYTES = 46, END_RECORD_BYTES = 22;

// Members are deflated as they are added, so that only their compressed bytes
// wait for the archive: libzip copies data whose source says it is compressed
// as it is, instead of holding every member whole until it closes.
std::string raw_deflate(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw ArchiveError("deflate: init failed");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw ArchiveError("deflate failed");
  out.resize(written);
  return out;
}

struct WrittenArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct WrittenSourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

std::string writer_libzip_reason(zip_error_t* error) {
  std::string why = zip_error_strerror(error);
  zip_error_fini(error);
  return why;
}

}  // namespace

std::string write_in_memory(const std::function<void(zip_t*)>& fill) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, WrittenSourceFreer> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw ArchiveError(writer_libzip_reason(&error));
  // The archive frees its source when it closes; the bytes are read after.
  zip_source_keep(buffer.get());
  std::unique_ptr<zip_t, WrittenArchiveCloser> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(buffer.get());  // the reference kept for the archive
    throw ArchiveError(writer_libzip_reason(&error));
  }
  zip_error_fini(&error);
  fill(archive.get());
  if (zip_close(archive.get()) < 0) throw ArchiveError(zip_strerror(archive.get()));
  archive.release();

  if (zip_source_open(buffer.get()) < 0) throw ArchiveError(zip_error_strerror(zip_source_error(buffer.get())));
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer.get(), &st) == 0 && (st.valid & ZIP_STAT_SIZE)) out.reserve(st.size);
  char chunk[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_source_read(buffer.get(), chunk, sizeof chunk);
    if (n < 0) {
      const std::string why = zip_error_strerror(zip_source_error(buffer.get()));
      zip_source_close(buffer.get());
      throw ArchiveError(why);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(buffer.get());
  return out;
}

// A member's bytes as they go into the archive (compressed already), with
// what libzip asks of them so that it copies them without compressing again.
struct MemoryWriter::Member {
  std::string name;
  std::string body;
  std::uint32_t crc = 0;
  std::uint64_t size = 0, compressed = 0;
  Method method = Method::stored;
  std::size_t read_at = 0;
  int error = 0;  // libzip's code of a refused read
};

namespace {

zip_int64_t member_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& m = *static_cast<MemoryWriter::Member*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      if (m.body.size() != m.compressed) {  // let go already
        m.error = ZIP_ER_INTERNAL;
        return -1;
      }
      m.read_at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const std::size_t n = std::min<std::size_t>(length, m.body.size() - m.read_at);
      std::memcpy(data, m.body.data() + m.read_at, n);
      m.read_at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      // Read to its end, the member is in the archive: its bytes need not wait
      // for the rest.
      if (m.read_at == m.body.size()) std::string().swap(m.body);
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
      st->size = m.size;
      st->comp_size = m.compressed;
      st->comp_method = m.method == MemoryWriter::Method::deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
      st->crc = m.crc;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: {
      auto* codes = static_cast<int*>(data);
      codes[0] = m.error;
      codes[1] = 0;
      return 2 * sizeof(int);
    }
    case ZIP_SOURCE_FREE:
      std::string().swap(m.body);
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

}  // namespace

MemoryWriter::MemoryWriter(Method method) : method_(method), written_at_(std::time(nullptr)) {}

MemoryWriter::~MemoryWriter() = default;

void MemoryWriter::add(std::string_view name, std::string_view data) {
  if (data.size() > MAX_ZIP32 || name.size() > 0xFFFF || members_.size() >= 0xFFFF)
    throw ArchiveLimitError("zip: member too large for this writer");
  auto m = std::make_unique<Member>();
  m->name = std::string(name);
  m->method = method_;
  m->size = data.size();
  m->crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  m->body = method_ == Method::deflate ? raw_deflate(data) : std::string(data);
  m->compressed = m->body.size();
  if (local_bytes_ + LOCAL_HEADER_BYTES + name.size() + m->body.size() > MAX_ZIP32)
    throw ArchiveLimitError("zip: archive too large for this writer");
  local_bytes_ += LOCAL_HEADER_BYTES + name.size() + m->body.size();
  directory_bytes_ += DIRECTORY_RECORD_BYTES + name.size();
  members_.push_back(std::move(m));
}

std::string MemoryWriter::finish() {
  if (local_bytes_ + directory_bytes_ + END_RECORD_BYTES > MAX_ZIP32)
    throw ArchiveLimitError("zip: archive too large for this writer");
  std::vector<std::unique_ptr<Member>> members = std::move(members_);
  return write_in_memory([&](zip_t* archive) {
    for (const std::unique_ptr<Member>& m : members) {
      zip_source_t* source = zip_source_function(archive, member_source, m.get());
      if (!source) throw ArchiveError(zip_strerror(archive));
      const zip_int64_t index = zip_file_add(archive, m->name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
        throw ArchiveError(zip_strerror(archive));
      }
      const auto at = static_cast<zip_uint64_t>(index);
      // A stored member is copied as it is; a deflated one keeps its own
      // compression, since its source says it is compressed already.
      if ((m->method == Method::stored && zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) < 0) ||
          zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, REGULAR_FILE_0644) < 0 ||
          zip_file_set_mtime(archive, at, written_at_, 0) < 0)
        throw ArchiveError(zip_strerror(archive));
    }
  });
}

}  // namespace kestrune::zip
