#include "model_file.h"

#include <cstdio>

namespace tr {

Status readModelFile(const char* path, std::vector<uint8_t>& bytes, std::string& error)
{
    bytes.clear();
    if (path == nullptr) {
        error = "no model path";
        return kErrArgument;
    }
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        error = std::string("cannot open '") + path + "'";
        return kErrIo;
    }
    uint8_t chunk[16384];
    Status st = kOk;
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, f);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > kMaxFileSize) {
            error = std::string("'") + path + "' is larger than any model (" + std::to_string(kMaxFileSize) + " bytes)";
            st = kErrTooLarge;
            break;
        }
        if (got < sizeof chunk) {
            if (std::ferror(f)) {
                error = std::string("read error in '") + path + "'";
                st = kErrIo;
            }
            break;
        }
    }
    std::fclose(f);
    if (st != kOk) bytes.clear();
    return st;
}

Status loadModelFile(const char* path, ModelDesc& model, std::string& error)
{
    std::vector<uint8_t> bytes;
    const Status st = readModelFile(path, bytes, error);
    if (st != kOk) return st;
    const Status parsed = parseModel(bytes.data(), bytes.size(), model, error);
    if (parsed != kOk) error = std::string(path) + ": " + error;
    return parsed;
}

}  // namespace tr
