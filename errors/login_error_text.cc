#include <string_view>

#include "quorstock/errors.h"

namespace quorstock {
namespace {

struct LoginError {
  int16_t code;
  std::string_view text;
};

// The lines of 107 are joined by a bare carriage return: the hosts that show
// these texts break lines on it and would show a line feed as a glyph.
constexpr LoginError kLoginErrors[] = {
    {1, "缺少参数(1)。"},
    {2, "未用(2)。"},
    {3, "已经有帐套独占任务运行(3)。"},
    {4, "已经有年度独占任务运行(4)。"},
    {5, "服务对象已经卸载(5)。"},
    {6, "打不开系统数据库(6)。"},
    {7, "环境错误，可能是服务端程序的DCOM配置不正常，或网络不正常等因素(7)。"},
    {8, "子系统未安装(8)。"},
    {9, "未用(9)。"},
    {11, "未用(11)。"},
    {12, "共享路径无效(12)。"},
    {13, "不能共享路径(13)。"},
    {14, "必须设置共享方式为〖共享级访问控制〗(14)。"},
    {15, "未知的共享错误(15)。"},
    {16, "打不开年度数据库(16)。"},
    {17, "年度数据库不是当前帐套的数据库(17)。"},
    {18, "任务对象中年度和帐套号无效(18)。"},
    {19, "打开帐套错误(19)。"},
    {20, "用户没有当前子系统的权限(20)。"},
    {21, "本年已经有其他互斥任务运行(21)。"},
    {22, "无此任务号，不能释放任务(22)。"},
    {23, "任务对象不合法，TaskId为空(23)。"},
    {100, "登录过程被取消(100)。"},
    {101, "没有帐套或年度〖帐套/年度没有创建或被输出〗(101)。"},
    {102, "当前子系统当前帐套当前年度没有任何用户(102)。"},
    {103, "口令不对(103)。"},
    {104, "未用(104)。"},
    {105, "重新注册时，子系统号不一致(105)。"},
    {106, "未用(106)。"},
    {107,
     "不能执行系统管理或跟系统管理连接。可能是:"
     "\r"
     "  1.[QuorAdmin.EXE]没有正确安装。"
     "\r"
     "  2.[QuorAdmin.EXE]没有正确注册。"
     "\r"
     "  3.[QuorAdmin.EXE]被移动位置。"
     "\r"
     "  4.[QuorSystem.MDB]被损坏。"
     "\r"
     "  5.如果是网络应用，也可能是网络连接不正常。"
     "\r"
     "  6.如果是网络应用，服务端应用超级用户组的用户登录."
     "\r"
     "  7.服务端有关配置被破坏。"
     "\r"
     "请检查上述情况，确认后再登录(107)。"},
    {108, "未用(108)。"},
    {109, "没有设置当前程序的ProcessId或者程序意外终止(109)。"},
};

}  // namespace

std::string LoginErrorText(int16_t code) {
  for (const auto& e : kLoginErrors) {
    if (e.code == code) return std::string(e.text);
  }
  return "不明错误(" + std::to_string(code) + ")。";
}

}  // namespace quorstock
