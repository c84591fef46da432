// The main program: creates the data module, then the main form, runs the message
// loop, and frees the form before the data module when the loop ends.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/UDatamod.h"
#include "app/UMainTitle.h"
#include "ui/application.h"

namespace {

// The last-resort report names the kind of the error and gives its message.
void LastResort(const std::string& kind, const std::string& message) {
  const std::string text = ui::ErrorBoxText("Exception " + kind + ": " + message);
  std::fprintf(stderr, "Application Error: %s\n", text.c_str());
  if (!ui::IsHeadless()) ui::ShowErrorBox("Application Error", text);
}

}  // namespace

int main(int argc, char** argv) {
  ui::Application application(argc, argv);
  int exit_code = 0;
  try {
    auto data_module = std::make_unique<TDMAll>();
    DMAll = data_module.get();
    auto form = std::make_unique<TfrmBrekTitle>(data_module.get(), &application);
    application.SetMainForm(form.get());
    // After a start-up failure has been reported nothing can reach the program
    // (no icon, no timer): it ends at once, with an exit code that says so.
    exit_code = form->StartupFailed() ? 1 : application.Run();
    form.reset();
    data_module.reset();
    DMAll = nullptr;
  } catch (const std::exception& e) {
    // The last resort: an error while the data module or the form was being built.
    LastResort(ui::ErrorKind(e), e.what());
    return 1;
  } catch (...) {
    LastResort("unknown error", "");
    return 1;
  }
  return exit_code;
}
