// The whole window over the real state library, as main() builds it, with
// a scripted engine host (or a given one) and a fresh data folder: for the
// window tests on the offscreen platform and under Xvfb. Qt's event loop
// runs only inside waitFor, so each test moves the window step by step.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velkora/app/app_state.hpp"
#include "velkora/app/startup.hpp"
#include "velkora/app_testing/fake_engine_host.hpp"
#include "velkora/app_testing/fakes.hpp"
#include "velkora/definitions/settings.hpp"
#include "velkora/formats/pyjson.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/test_support/temp_dir.hpp"
#include "velkora/theme/palette.hpp"
#include "velkora/ui/app_shell.hpp"
#include "velkora/ui/app_window.hpp"
#include "velkora/ui/qt_main_loop.hpp"

namespace velkora::ui::testing {

// Runs Qt's events until `done` holds or `limitMs` has passed.
inline bool waitFor(const std::function<bool()>& done, int limitMs = 20000) { return QTest::qWaitFor(done, limitMs); }

// The named widget of the window, or null.
template <class W = QWidget>
W* named(QWidget& root, const QString& name) {
  if (root.objectName() == name) return dynamic_cast<W*>(&root);
  for (QWidget* w : root.findChildren<QWidget*>(name)) {
    if (auto* typed = dynamic_cast<W*>(w)) return typed;
  }
  return nullptr;
}

// Every widget shown in the window lies inside it.
inline std::vector<std::string> widgetsOutside(QWidget& window) {
  std::vector<std::string> out;
  const QRect inside(QPoint(0, 0), window.size());
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (!w->isVisible() || w->isWindow()) continue;
    // Widgets scrolled inside a viewport are judged by the viewport.
    bool clipped = false;
    for (QWidget* p = w->parentWidget(); p != nullptr && p != &window; p = p->parentWidget())
      if (p->objectName() == "qt_scrollarea_viewport") clipped = true;
    if (clipped) continue;
    const QRect r(w->mapTo(&window, QPoint(0, 0)), w->size());
    if (!inside.contains(r)) {
      out.push_back(w->objectName().toStdString() + " (" + w->metaObject()->className() + ")");
    }
  }
  return out;
}

// ---- plans and results the scripted host hands the window ----

inline Map deviceOf(const std::string& role) {
  static const std::map<std::string, std::pair<std::string, std::string>> kModels{
      {"cpu", {"cpu0", "Intel Core i7-1260P"}}, {"gpu", {"gpu0", "Intel Iris Xe"}}, {"npu", {"npu0", "Intel NPU"}}};
  const auto& [id, model] = kModels.at(role);
  return Map{{"kind", role}, {"model", model}, {"id", id}};
}

// One planned step of a workload on the role's unit.
inline Map planStep(const std::string& workload, const std::string& name, const std::string& role,
                    const std::string& kind = "network") {
  return Map{{"workload", workload},
             {"name", name},
             {"workload_name", name},
             {"kind", kind},
             {"target", "coreml:" + role},
             {"target_name", "Core ML " + role},
             {"variant_id", workload + ".fp16"},
             {"role", role},
             {"unit", role + "0"},
             {"device", deviceOf(role)}};
}

// The peak test and `networks` networks, each on the CPU, GPU and NPU.
inline List planSteps(int networks) {
  static const char* kNames[] = {"ResNet-50",    "MobileNet v3", "DeepLabV3",    "YOLOv8n",
                                 "BERT-base",    "ViT-B/16",     "Whisper tiny", "U-Net",
                                 "EfficientNet", "ConvNeXt",     "Llama step",   "SAM decoder"};
  List steps;
  for (const char* role : {"cpu", "gpu", "npu"}) steps.push_back(planStep("peak", "Peak (matrix)", role, "peak"));
  for (int i = 0; i < networks; ++i) {
    for (const char* role : {"cpu", "gpu", "npu"}) {
      steps.push_back(planStep("w" + std::to_string(i), kNames[i % 12], role));
    }
  }
  return steps;
}

// A measured entry of a planned step.
inline Map entryOf(const Map& step, double tops, const std::string& precision = "fp16") {
  return Map{{"workload", step.at("workload")},
             {"target", step.at("target")},
             {"role", step.at("role")},
             {"kind", step.at("kind")},
             {"variant_id", step.at("variant_id")},
             {"precision", precision},
             {"stats",
              Map{{"tops", tops}, {"ips", tops * 40}, {"gate_pass", true}, {"placement", Map{{"accel_pct", 100.0}}}}}};
}

// Past runs in a data folder: a record file per run with a value on each
// planned unit of every row, and the history rows (oldest first).
class PastRuns {
 public:
  explicit PastRuns(std::filesystem::path dataDir) : dir_(std::move(dataDir)) {}
  void add(const std::string& id, double score, const std::string& created, bool quick = false, int networks = 3) {
    List targets;
    for (const char* role : {"cpu", "gpu", "npu"}) {
      targets.push_back(Map{{"id", std::string("coreml:") + role}, {"role", role}, {"device", deviceOf(role)}});
    }
    List entries;
    const List steps = planSteps(networks);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      entries.push_back(entryOf(steps[i].asMap(), score * (0.2 + 0.1 * static_cast<double>(i % 7)) / 1.0));
    }
    const Map record{{"id", id}, {"created", created}, {"targets", targets}, {"entries", entries}};
    const std::filesystem::path path = dir_ / "results" / (id + ".json");
    test_support::writeFile(path, pyJsonDumps(Value(record)));
    rows_.push_back(Map{{"id", id},
                        {"created", created},
                        {"score_version", kScoreVersion},
                        {"comparable", true},
                        {"quick", quick},
                        {"score", score},
                        {"score_role", "npu"},
                        {"score_precision", "int8"},
                        {"path", path.string()}});
    test_support::writeFile(dir_ / kHistoryFileName, pyJsonDumps(Value(rows_)));
  }

 private:
  std::filesystem::path dir_;
  List rows_;
};

struct WindowOptions {
  bool termsAccepted = true;
  std::optional<theme::VkLayout> layout = theme::VkLayout{};
  // The display the window opens on; null: the primary.
  QScreen* screen = nullptr;
  // A real engine host over the fixture's report writer and logs; null: a
  // scripted FakeEngineHost.
  std::function<std::shared_ptr<app::EngineHost>(app::MainLoop&, const app::AppEnv&,
                                                 std::shared_ptr<app::ReportService>, const app::Logs&)>
      makeHost;
  // The report writer; null: a FakeReports.
  std::shared_ptr<app::ReportService> reports;
  std::optional<std::filesystem::path> workloadsDir;
  Environment knobs;
  BuildEnv buildEnv = BuildEnv::prod;
  std::filesystem::path assetsDir;
  // The scripted host's plan preview.
  List plan = planSteps(3);
  // Fills the data folder before the state is made (past runs, settings).
  std::function<void(const std::filesystem::path&)> prepare;
};

class WindowFixture {
 public:
  explicit WindowFixture(WindowOptions options = {}) : options_(std::move(options)) {
    // The style and palette main() gives the application.
    theme::applyTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    if (options_.termsAccepted) setSetting("terms_accepted", std::string(kTermsVersion), data_.path());
    if (options_.prepare) options_.prepare(data_.path());
    app::AppEnv env{data_.path(), options_.workloadsDir.value_or(data_.path() / "pack"), std::nullopt,
                    BuildConfig(false, options_.buildEnv, options_.knobs)};
    window_ = std::make_unique<AppWindow>(loop_);
    if (options_.screen != nullptr) {
      // Where the window starts decides the display it opens on.
      window_->setScreen(options_.screen);
      window_->move(options_.screen->availableGeometry().topLeft() + QPoint(40, 40));
    }
    window_->setDestroy([this] {
      ++destroyed_;
      window_->hide();
    });
    app::AppServices services;
    if (options_.makeHost) {
      services.engineHost = options_.makeHost(loop_, env, reports(), log_.logs());
    } else {
      fake_ = std::make_shared<app::testing::FakeEngineHost>(loop_);
      fake_->dataDir = data_.path();
      fake_->nextPreview.steps = options_.plan;
      services.engineHost = fake_;
    }
    services.env = std::move(env);
    services.sharing = sharing_;
    services.reports = reports();
    services.reportOpener = [this](const std::filesystem::path& p) { opened_.push_back(p); };
    services.logs = log_.logs();
    // The run controller's clock is the test's, so that the press rules'
    // boundaries (0.6 s, 2.5 s) never depend on how fast the machine is.
    services.clock = [this] { return clockUs_; };
    app_ = std::make_unique<app::AppState>(loop_, std::move(services));
    licenses_ = std::make_unique<app::LicenseSource>(options_.assetsDir);
    AppShell::Options shellOptions;
    shellOptions.openUrl = [this](const std::string& url) { urls_.push_back(url); };
    shellOptions.licenses = licenses_.get();
    shellOptions.layout = options_.layout;
    shell_ = std::make_unique<AppShell>(*app_, *window_, std::move(shellOptions));
  }

  ~WindowFixture() {
    shell_.reset();
    window_.reset();
    waitFor([&] { return app_->pendingWork() == 0; }, 20000);
    app_.reset();
  }

  app::AppState& app() { return *app_; }
  AppWindow& window() { return *window_; }
  AppShell& shell() { return *shell_; }
  app::testing::FakeEngineHost& host() { return *fake_; }
  const std::filesystem::path& dataDir() const { return data_.path(); }
  const std::vector<std::filesystem::path>& opened() const { return opened_; }
  const std::vector<std::string>& urls() const { return urls_; }
  int destroyed() const { return destroyed_; }
  // Moves the run controller's clock.
  void advanceClock(double seconds) { clockUs_ += static_cast<std::int64_t>(seconds * 1e6); }
  app::testing::LogCapture& log() { return log_; }

  std::shared_ptr<app::ReportService> reports() {
    if (options_.reports) return options_.reports;
    return fakeReports_;
  }

  template <class W = QWidget>
  W* find(const QString& name) {
    return named<W>(*window_, name);
  }
  // Waits until the window was shown by its gate.
  bool shown() {
    return waitFor([&] { return window_->isVisible(); });
  }
  // Waits until every answer and thread of the state came back.
  bool settle() {
    return waitFor([&] { return app_->pendingWork() == 0; });
  }

  // Writes the window as it looks now to <screens folder>/<name>.png.
  static std::filesystem::path screensDir() { return VELKORA_SCREENS_DIR; }
  std::filesystem::path grab(const std::string& name) {
    std::filesystem::create_directories(screensDir());
    const std::filesystem::path file = screensDir() / (name + ".png");
    window_->grab().save(QString::fromStdString(file.string()));
    return file;
  }

 private:
  WindowOptions options_;
  test_support::TempDir data_{"velkora_window"};
  QtMainLoop loop_;
  std::shared_ptr<app::testing::FakeEngineHost> fake_;
  std::shared_ptr<app::testing::FakeSharing> sharing_ = std::make_shared<app::testing::FakeSharing>();
  std::shared_ptr<app::testing::FakeReports> fakeReports_ = std::make_shared<app::testing::FakeReports>();
  app::testing::LogCapture log_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::string> urls_;
  int destroyed_ = 0;
  std::int64_t clockUs_ = 1'767'225'600'000'000;
  std::unique_ptr<AppWindow> window_;
  std::unique_ptr<app::AppState> app_;
  std::unique_ptr<app::LicenseSource> licenses_;
  std::unique_ptr<AppShell> shell_;
};

}  // namespace velkora::ui::testing
