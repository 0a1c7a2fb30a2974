// The file-system steps around one output: the hidden temporary file it is written to and the
// commit that moves it to its destination without ever replacing an existing file.
// Private to the processor. Errors are the operating system's, as std::error_code.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace lumetra::processor::detail {

// Creates an empty file named ".lumetra.tmp." + the first 8 characters of `fingerprint` + "." +
// 6 random letters and digits + "." + `extension` in `folder` (exclusively: an existing name is
// never reused; a clash draws new characters) and closes it again. Returns its path.
std::expected<std::filesystem::path, std::error_code> create_temporary_output(
    const std::filesystem::path& folder, std::string_view fingerprint, std::string_view extension);

// Gives the file at `from` the name `to` and removes the name `from`, failing with EEXIST when
// anything exists at `to` at that moment. Uses renameat2(RENAME_NOREPLACE); where the kernel
// or the file system lacks it (EINVAL, ENOSYS), link_then_unlink.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The same through link(2), which never replaces an existing name, then unlink(2) of `from`.
// A failure to remove `from` after the link is not reported: the file is committed at `to`.
std::error_code link_then_unlink(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

}  // namespace lumetra::processor::detail
