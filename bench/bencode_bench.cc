// Throughput of the bencode reader, the writer and object_sha1 on a large
// metainfo-like tree: 10,000 files, 20,000 piece hashes and an announce list.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vandrel/object.h"
#include "vandrel/object_stream.h"

namespace {

using vandrel::Object;

// File i goes into directory i / 100, so 10,000 files fill 100 directories with 100 files each.
constexpr int file_count = 10000;
constexpr int piece_count = 20000;

// A fixed pseudo-random sequence, so that every run measures the same tree.
struct Lcg {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  // The state wraps modulo 2^64. The shift keeps its top 31 bits, whose periods are longer than
  // the low bits', so a result lies between 0 and 2^31 - 1.
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

// The generator is local and starts from a fixed state, so the tree depends on the order of the
// next() calls: adding or moving one changes every value drawn after it.
Object
make_metainfo() {
  Lcg random;

  Object root = Object::create_map();
  root.insert_key("announce", Object(std::string("http://tracker.example.test:6969/announce")));
  Object& tiers = root.insert_key("announce-list", Object::create_list());
  for (int tier = 0; tier < 3; ++tier) {
    tiers.as_list().push_back(Object::create_list());
    // tier * 2 + i numbers the trackers 0 to 5 across the tiers; tier 2 with i = 1 gives tracker5.
    for (int i = 0; i < 2; ++i)
      tiers.as_list().back().as_list().push_back(
        Object(std::string("udp://tracker") + std::to_string(tier * 2 + i) + ".example.test:6969/announce"));
  }

  Object& info = root.insert_key("info", Object::create_map());
  Object& files = info.insert_key("files", Object::create_list());
  for (int i = 0; i < file_count; ++i) {
    files.as_list().push_back(Object::create_map());
    Object& file = files.as_list().back();
    // Widened before the multiplication: the largest product, (2^31 - 1) * 97, is about 208 * 10^9
    // and would not fit in 32 bits.
    file.insert_key("length", Object(static_cast<int64_t>(random.next()) * 97));
    Object& path = file.insert_key("path", Object::create_list());
    path.as_list().push_back(Object(std::string("directory-") + std::to_string(i / 100)));
    // Path depth alternates: file 250 gets directory-2, part-50 and a name, file 251 only
    // directory-2 and a name.
    if (i % 2 == 0)
      path.as_list().push_back(Object(std::string("part-") + std::to_string(i % 100)));
    path.as_list().push_back(Object(std::string("file-") + std::to_string(random.next()) + ".dat"));
  }
  info.insert_key("name", Object(std::string("a large example download")));
  info.insert_key("piece length", Object(static_cast<int64_t>(1) << 20));

  // 20 bytes a piece make 400,000 bytes, each then overwritten with the low 8 bits of its own
  // draw.
  std::string pieces(piece_count * 20, '\0');
  for (char& c : pieces)
    c = static_cast<char>(random.next());
  info.insert_key("pieces", Object(pieces));
  return root;
}

const Object&
metainfo() {
  // Built on the first call and then shared read-only by the benchmarks, which call this before
  // their timed loops.
  static const Object tree = make_metainfo();
  return tree;
}

std::string
encode(const Object& object) {
  std::ostringstream out;
  out << object;
  return out.str();
}

const std::string&
metainfo_text() {
  static const std::string text = encode(metainfo());
  return text;
}

void
BM_read(benchmark::State& state) {
  const std::string& text = metainfo_text();
  std::istringstream in(text);
  for (auto _ : state) {
    // seekg() does nothing while failbit is set, so the state is cleared first. Rewinding one
    // stream keeps the copy of the text out of the timing.
    in.clear();
    in.seekg(0);
    // Declared inside the loop, so freeing the tree is timed along with reading it.
    Object object;
    in >> object;
    if (in.fail()) {
      state.SkipWithError("the reader refused the metainfo");
      // SkipWithError() does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(object);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void
BM_write_stream(benchmark::State& state) {
  const Object& tree = metainfo();
  size_t size = 0;
  for (auto _ : state) {
    // A new stream each pass, so its buffer growth and the copy made by str() count towards the
    // time.
    std::ostringstream out;
    out << tree;
    size = out.str().size();
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The writer alone, into one buffer that holds the whole encoding.
void
BM_write_buffer(benchmark::State& state) {
  const Object& tree = metainfo();
  // Sized to the exact encoding and allocated once; each pass writes from its start again.
  std::vector<char> buffer(metainfo_text().size());
  for (auto _ : state) {
    vandrel::object_buffer_t end =
      vandrel::object_write_bencode_c(&vandrel::object_write_to_buffer, nullptr,
                                      vandrel::object_buffer_t(buffer.data(), buffer.data() + buffer.size()), &tree);
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

// The info hash: SHA-1 of the "info" map's encoding.
void
BM_sha1_info(benchmark::State& state) {
  const Object& info = metainfo().get_key("info");
  // Encoded once before the loop, only to learn how many bytes each digest covers.
  const size_t size = encode(info).size();
  for (auto _ : state) {
    std::string digest = vandrel::object_sha1(&info);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write_buffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha1_info)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
