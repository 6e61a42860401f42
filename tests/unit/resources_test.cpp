// Reads the program's resources back as Windows does: the version through
// the version API, the manifest as the loader finds it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// The tests run beside the program.
constexpr wchar_t kProgram[] = L"hello.exe";

class VersionInfo : public testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(kProgram, &ignored);
    ASSERT_NE(size, 0u) << "no version resource, error " << GetLastError();
    data_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(kProgram, 0, size, data_.data()));
  }

  // The value at path, or nullptr when there is none.
  void* Query(const wchar_t* path, UINT* length) {
    void* value = nullptr;
    return VerQueryValueW(data_.data(), path, &value, length) != 0 && *length > 0 ? value : nullptr;
  }

  std::wstring String(const std::wstring& name) {
    UINT length = 0;
    const auto* text = static_cast<const wchar_t*>(
        Query((L"\\StringFileInfo\\040904B0\\" + name).c_str(), &length));
    return text == nullptr ? L"(none)" : std::wstring(text, length - 1);
  }

  std::vector<char> data_;
};

TEST_F(VersionInfo, NumbersAreTheProjectsVersion) {
  UINT length = 0;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(Query(L"\\", &length));
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD high = (HELLO_VERSION_MAJOR << 16) | HELLO_VERSION_MINOR;
  const DWORD low = HELLO_VERSION_PATCH << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

// The strings sit in the US English, Unicode block that the translation
// table names, so that Explorer finds them.
TEST_F(VersionInfo, StringsCarryTheProjectsVersion) {
  UINT length = 0;
  const auto* translation = static_cast<const WORD*>(Query(L"\\VarFileInfo\\Translation", &length));
  ASSERT_NE(translation, nullptr);
  EXPECT_EQ(translation[0], 0x409);
  EXPECT_EQ(translation[1], 1200);
  EXPECT_EQ(String(L"FileVersion"), HELLO_VERSION);
  EXPECT_EQ(String(L"ProductVersion"), HELLO_VERSION);
}

// hello.exe and the tests' own programs alike, so that the system runs the
// runner as it runs the program: GetVersionExW, among others, answers a
// program without one as if it were Windows 8.
TEST(Manifest, AsksForWhatTheProgramNeeds) {
  for (const wchar_t* program : {kProgram, L"blackbox.exe", L"line_probe.exe"}) {
    SCOPED_TRACE(testing::Message() << program);
    const HMODULE module = LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no RT_MANIFEST 1";
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    const std::string manifest(bytes, SizeofResource(module, found));
    FreeLibrary(module);

    // What changes how Windows runs it: no elevation, the newest behaviour of
    // the system, and paths past MAX_PATH.
    for (const char* part : {
             R"(level="asInvoker")",
             R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // 10 and 11
             R"(>true</longPathAware>)",
         }) {
      EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
