// Shared set-up of the dialer's GUI tests: display check, resource module, fresh dialer state,
// networking, the stored settings and the fake services of one test.
#ifndef BV_GUI_FIXTURE_H
#define BV_GUI_FIXTURE_H

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fake_service.h"
#include "harness.h"
#include "state.h"

class dialer_gui : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fake service on address:port, stopped at the end of the test.
    fake_server *start_fake(const char *address, int port);
    // Requests of a fake whose request line begins with prefix.
    static std::vector<std::string> requests_starting(fake_server *server,
                                                      const std::string &prefix);

    std::vector<fake_server *> fakes;
    bool net_started = false;
};

// The stored settings under HKEY_CURRENT_USER\Software\Brevane.
void settings_clear();
bool settings_present(const char *name);
std::string settings_text(const char *name);
DWORD settings_dword(const char *name);
DWORD settings_type(const char *name);

#endif
