// The page's self-test in the real program: opened on its switch the way `make selftest` opens
// it, the script runs against the real native side, a real shell, real files,
// Debian's Chromium and the real quenda-tunnel, then writes selftest.json and ends the program by
// itself. Nothing leaves the machine: no STUN server, no port mapping and no Tor program, so the
// reserve connection fails and the network steps may fail, but only with the texts the runner
// gives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "program_window.h"
#include "selftest_run.h"

namespace {

using namespace window_testing;
using namespace std::chrono_literals;

// The whole script, Chromium's start and the network's wait included, on a loaded machine.
constexpr auto kRunBound = 8min;

// The steps every machine with a shell, Chromium and a file system passes.
const std::vector<std::string> kLocalSteps = {
    "PTY real", "replay não gera entrada", "arquivos pelo nativo", "arraste entre pastas", "caminho no terminal",
    "sujeira do sistema filtrada", "editor de CSV", "preferências e shell", "Dev Browser",
};

// The network steps, with every detail the runner may record for them: the success and each failure.
// Without Tor here (a test reaches no outside network) the automatic start never sees the reserve
// published, so it may end with any of its texts; the pairing QR is read and checked before its
// reserve row, which then shows the reserve's failure; the Devices view needs only the tunnel
// program and passes.
struct NetworkStep {
  std::string name;
  std::vector<std::string> details;  // whole-text patterns
  std::string here{};                // what the detail is without Tor; empty: any of `details`
};

const std::vector<NetworkStep> kNetworkSteps = {
    {"rede automática",
     {R"(.+ em \d+\.\d s sem campo preenchido; estados [a-z, ]+; (rede .+|net\.status falhou: .+))",
      R"(preferências de rede inesperadas: .+)", R"(o ponto parou em .+; (rede .+|net\.status falhou: .+))"}},
    {"QR de pareamento",
     {R"(QR versão \d+ nível [LMQH] com \d+ caracteres começando com QUENDA2\.; .+: .+)",
      "a toolbar não tem o ponto de estado", "o QR não está no diálogo Vincular celular",
      "o QR não ficou visível no diálogo", R"(o texto do QR não começa com QUENDA2\.)",
      "a linha da conexão de reserva não apareceu", R"(a linha da reserva mostrou .+)",
      "o aviso da reserva continuou com a reserva pronta", "faltou o aviso de que outra rede espera a reserva",
      "o diálogo pediu dados", "Tempo excedido ao aguardar (o QR do diálogo Vincular celular|um QR legível no canvas)"},
     R"((QR versão \d+ nível [LMQH] com \d+ caracteres começando com QUENDA2\.; .+: .+|a linha da reserva mostrou .+))"},
    {"painel de dispositivos",
     {R"(celulares vinculados: \d+; diagnóstico avançado aberto com \d+ de \d+ verificações em ordem)",
      "a barra lateral não tem Dispositivos", "Dispositivos mostrou campo de servidor, endereço, porta ou chave",
      "a impressão digital do computador não apareceu", R"(Dispositivos mostrou erro: .+)",
      R"(diagnostics\.run trouxe \d+ verificações em vez de 11)",
      "Tempo excedido ao aguardar (a tela Dispositivos abrir|o painel de acesso e a lista de celulares|a lista de "
      "celulares carregar|o diagnóstico avançado abrir|o resultado de diagnostics\\.run)"},
     R"(celulares vinculados: \d+; diagnóstico avançado aberto com \d+ de 11 verificações em ordem)"},
};

bool matches_one(const std::string& detail, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    if (std::regex_match(detail, std::regex(pattern))) return true;
  }
  return false;
}

TEST(Selftest, the_script_runs_in_the_real_window_and_ends_the_program) {
  ProgramSetup setup;
  setup.environment = {{"QUENDA_TUNNEL_BIN", QUENDA_TUNNEL_PROGRAM},
                       // No Tor program there: the reserve fails without reaching out.
                       {"QUENDA_TOR_BIN", "/nonexistent/tor"}};
  ProgramWindow& window = program(setup);
  const SelftestOutcome run = run_selftest(window, kRunBound);
  ASSERT_TRUE(run.ended) << "the self-test did not end the program; it was at " << run.progress.dump(2);
  EXPECT_TRUE(run.title == "SELFTEST PASS" || run.title == "SELFTEST FAIL") << run.title;

  const std::string& text = run.result_text;
  ASSERT_TRUE(run.result.is_object()) << "selftest.json was not written as JSON: " << text;
  EXPECT_EQ(text.back(), '\n');
  const Json& result = run.result;
  EXPECT_EQ(result["ok"] == true, run.title == "SELFTEST PASS") << text;
  EXPECT_EQ(result["platform"], "linux");
  EXPECT_EQ(result["shellFlavor"], "posix");

  std::printf("diagnostics: %s\n", result["diagnostics"].dump().c_str());
  const Json& steps = result["results"];
  ASSERT_TRUE(steps.is_array()) << text;
  std::vector<std::string> names;
  for (const Json& step : steps) {
    // Kept in the test's log, the network steps' details above all, whichever way they went.
    std::printf("%s %s: %s\n", step.value("ok", false) ? "ok  " : "FAIL", step.value("name", "?").c_str(),
                step.value("detail", "").c_str());
    names.push_back(step.value("name", ""));
    EXPECT_TRUE(step.contains("ms") && step["ms"].is_number()) << step.dump();
    EXPECT_TRUE(step["detail"].is_string()) << step.dump();
  }
  std::vector<std::string> expected = kLocalSteps;
  for (const auto& step : kNetworkSteps) expected.push_back(step.name);
  ASSERT_EQ(names, expected) << text;
  for (std::size_t i = 0; i < kLocalSteps.size(); ++i) {
    EXPECT_EQ(steps[i]["ok"], true) << steps[i].dump();
  }
  for (std::size_t i = 0; i < kNetworkSteps.size(); ++i) {
    const Json& step = steps[kLocalSteps.size() + i];
    EXPECT_TRUE(matches_one(step["detail"], kNetworkSteps[i].details)) << "not a text of the runner: " << step.dump();
    if (!kNetworkSteps[i].here.empty()) {
      EXPECT_TRUE(std::regex_match(step["detail"].get<std::string>(), std::regex(kNetworkSteps[i].here))) << step.dump();
    }
  }

  // The pairing code begins with the prefix: past the places that name the prefix alone, the file
  // holds none of it.
  const std::regex reported("começando com QUENDA2\\.;|não começa com QUENDA2\\.\"");
  EXPECT_EQ(std::regex_replace(text, reported, "").find("QUENDA2."), std::string::npos) << text;
}

}  // namespace
