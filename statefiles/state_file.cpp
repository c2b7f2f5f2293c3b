#include "statefiles/state_file.hpp"

#include "statefiles/ini_file.hpp"

namespace nimbrel::statefiles {

StateFile::StateFile(const std::string& state_dir, std::string_view file_name)
    : path_(state_file_path(state_dir, file_name)) {}

std::shared_ptr<const StateFileScan> StateFile::scan() const {
    return memo_.get(read_state_file_bytes(path_), [](std::string_view bytes) {
        StateFileScan fresh;
        auto texts = std::make_unique<StateFileScan::Texts>();
        texts->bytes = bytes;
        scan_ini_text(texts->bytes, texts->lf_text, fresh.scanned);
        fresh.texts = std::move(texts);
        return fresh;
    });
}

std::shared_ptr<const StateFileScan> StateFile::scan_reported() const {
    return reported(path_, [this] { return scan(); });
}

StateFiles::StateFiles(const std::string& state_dir)
    : cpu(state_dir, kCpuFile), disks(state_dir, kDisksFile), shares(state_dir, kSharesFile) {}

}  // namespace nimbrel::statefiles
