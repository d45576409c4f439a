#include "platform/platform_error.h"

#include <string.h>

#include <cerrno>

namespace kestrune::platform {

namespace {

// The reasons a seller meets, in the words of the interface. The system's
// own texts are English whatever the locale, and sit inside Chinese
// sentences wherever a file or folder operation fails.
const char* chinese_reason(int err) {
  switch (err) {
    case EPERM: return "没有权限执行此操作";
    case EACCES: return "没有访问权限";
    case ENOENT: return "文件或文件夹不存在";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "磁盘配额已用完";
    case EROFS: return "磁盘为只读，无法写入";
    case EBUSY: return "文件或设备正被占用";
    case ETXTBSY: return "文件正被占用";
    case EEXIST: return "已存在同名文件或文件夹";
    case ENOTDIR: return "路径中有一项不是文件夹";
    case EISDIR: return "这是一个文件夹，不是文件";
    case ENOTEMPTY: return "文件夹不是空的";
    case ENAMETOOLONG: return "文件名或路径过长";
    case EMFILE:
    case ENFILE: return "同时打开的文件过多";
    case EIO: return "磁盘读写出错";
    case EXDEV: return "不能在不同磁盘之间移动";
    case ENOMEM: return "内存不足";
    case EFBIG: return "文件过大";
    case ELOOP: return "路径中的链接层数过多";
    case EINVAL: return "参数无效";
    case EAGAIN: return "资源暂时不可用，请稍后重试";
    case ENODEV:
    case ENXIO: return "设备不存在";
    case ETIMEDOUT: return "操作超时";
    case ECONNREFUSED: return "连接被拒绝";
    default: return nullptr;
  }
}

}  // namespace

std::string os_error_text(int err) {
  if (const char* reason = chinese_reason(err)) return reason;
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in `buf`.
  return std::string("系统错误：") + ::strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace kestrune::platform
