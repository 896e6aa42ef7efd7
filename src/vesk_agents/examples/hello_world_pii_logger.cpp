// Logs one record carrying sample Indonesian personal data through a logger
// of the logger manager, which masks it when zuvo_core's handler is
// available. All of it happens when the module is loaded.
#include "runtime/runtime.hpp"

namespace {

// Sample values only: a 16-digit identity number (KTP), a first.last e-mail
// address, a mobile number in international and in domestic form, and a tax
// number (NPWP) as it is written.
constexpr const char* kSensitiveInfo =
    "contoh nomor ktp 3171234567890123\n"
    "contoh email budi.santoso@example.com\n"
    "contoh nomor telepon +628123456789 dan 0812345678901.\n"
    "contoh npwp 12.345.678.9-012.345";

void body(rt::Scope& m) {
    m.set("logging", rt::import("logging"));
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    py::object logger = m.get("LoggerManager")().attr("get_logger")(m.module_name());
    m.set("logger", logger);
    logger.attr("setLevel")(m.get("logging").attr("DEBUG"));
    m.set("sensitive_info", py::str(kSensitiveInfo));
    logger.attr("info")(py::str(std::string("Logging sensitive information for processing: \n") + kSensitiveInfo));
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_pii_logger", body);
