"""The Debian packages of the linux-release build: their metadata and files, lintian, the
unit under systemd-analyze, and the installed service and tools run from a throwaway root."""
import os
import re
import shlex
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import unittest

from plugin_output import Process, require_private_network, run_plugin

PACKAGES = VERSION = MULTIARCH = None
SERVICE, TOOLS = "brevane-service", "brevane-tools"
LIB, DEV = "libbvproto4", "libbvproto-dev"  # the client library and its development files
PACKAGES_ALL = (SERVICE, TOOLS, LIB, DEV)
SECTIONS = {SERVICE: "net", TOOLS: "net", LIB: "libs", DEV: "libdevel"}
HOST = "127.0.0.98"
HOST6 = "fd00:b7e::98"  # an IPv6 address of the namespace's loopback for this test alone


def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, check=True, **kw).stdout


def deb(name):
    arch = sh("dpkg", "--print-architecture").strip()
    path = os.path.join(PACKAGES, "%s_%s_%s.deb" % (name, VERSION, arch))
    assert os.path.isfile(path), "%s is not built (cmake --build --preset linux-release)" % path
    return path


def field(name, package):
    return sh("dpkg-deb", "-f", deb(package), name).strip()


def listing(package):
    """{path: (mode text, owner, link target or None)} from dpkg-deb --contents."""
    files = {}
    for line in sh("dpkg-deb", "-c", deb(package)).splitlines():
        parts = line.split(None, 5)
        mode, owner, name = parts[0], parts[1], parts[5]
        target = None
        if mode.startswith("l"):
            name, target = name.split(" -> ")
        files[name[1:].rstrip("/") or "/"] = (mode, owner, target)
    return files


def unpack(folder):
    for package in PACKAGES_ALL:
        sh("dpkg-deb", "-x", deb(package), folder)


class Metadata(unittest.TestCase):
    def test_control_fields(self):
        for package in PACKAGES_ALL:
            with self.subTest(package):
                self.assertEqual(field("Package", package), package)
                self.assertEqual(field("Version", package), VERSION)
                self.assertEqual(field("Architecture", package),
                                 sh("dpkg", "--print-architecture").strip())
                self.assertEqual(field("Section", package), SECTIONS[package])
                self.assertEqual(field("Priority", package), "optional")
                self.assertRegex(field("Maintainer", package), r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
                description = field("Description", package).splitlines()
                self.assertGreater(len(description), 1, "a synopsis and a long description")
                self.assertLess(len(description[0]), 80)

    def test_dependencies_come_from_the_linked_libraries(self):
        service = field("Depends", SERVICE)
        for library in ("libc6", "libsqlite3-0", "libsodium23", "libstdc++6"):
            self.assertRegex(service, r"\b%s \(>= " % re.escape(library))
        self.assertNotIn(LIB, service, "the service does not use the client library")
        tools = field("Depends", TOOLS)
        for library in ("libc6", "libstdc++6"):
            self.assertRegex(tools, r"\b%s \(>= " % re.escape(library))
        self.assertNotIn(TOOLS, tools, "no dependency on itself")
        # bvcheck's libbvproto.so.4, at the version the symbols file gives its exports.
        self.assertIn("%s (>= 4.0.0)" % LIB, tools)
        self.assertNotIn(DEV, tools)
        lib = field("Depends", LIB)
        for library in ("libc6", "libsodium23"):
            self.assertRegex(lib, r"\b%s \(>= " % re.escape(library))
        self.assertEqual(field("Depends", DEV), "%s (= %s)" % (LIB, VERSION))

    def test_control_files(self):
        with tempfile.TemporaryDirectory() as d:
            for package in PACKAGES_ALL:
                sh("dpkg-deb", "-e", deb(package), "%s/%s" % (d, package))
            control = {p: sorted(os.listdir("%s/%s" % (d, p))) for p in PACKAGES_ALL}
            self.assertEqual(control[SERVICE],
                             ["conffiles", "control", "md5sums", "postinst", "postrm", "prerm"])
            self.assertEqual(control[TOOLS], ["control", "md5sums"])
            self.assertEqual(control[DEV], ["control", "md5sums"])
            # ldconfig by trigger alone: no maintainer script in the library's package.
            self.assertEqual(control[LIB], ["control", "md5sums", "shlibs", "symbols", "triggers"])
            with open("%s/%s/conffiles" % (d, SERVICE)) as f:
                self.assertEqual(f.read().split(), ["/etc/default/bvservice"])
            for script in ("postinst", "prerm", "postrm"):
                path = "%s/%s/%s" % (d, SERVICE, script)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755, script)
                with open(path) as f:
                    self.assertIn("bvservice.service", f.read())
                sh("sh", "-n", path)
            with open("%s/%s/shlibs" % (d, LIB)) as f:
                self.assertEqual(f.read().split(), ["libbvproto", "4", LIB, "(>=", VERSION + ")"])
            with open("%s/%s/triggers" % (d, LIB)) as f:
                triggers = [l for l in f.read().splitlines() if l and not l.startswith("#")]
            self.assertEqual(triggers, ["activate-noawait ldconfig"])

    def test_the_symbols_file_matches_the_library_exactly(self):
        with tempfile.TemporaryDirectory() as d:
            sh("dpkg-deb", "-R", deb(LIB), d + "/pkg")
            library = "%s/pkg/usr/lib/%s/libbvproto.so.%s" % (d, MULTIARCH, VERSION)
            with open(d + "/pkg/DEBIAN/symbols") as f:
                symbols = f.read()
            self.assertRegex(symbols, r"(?m)^libbvproto\.so\.4 %s #MINVER#$" % LIB)
            # Check level 4: any symbol added, lost or of another version fails.
            p = subprocess.run(["dpkg-gensymbols", "-p" + LIB, "-v" + VERSION, "-P" + d + "/pkg",
                                "-e" + library, "-I" + d + "/pkg/DEBIAN/symbols", "-O/dev/null",
                                "-c4"], capture_output=True, text=True, cwd=d)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            exported = sh("readelf", "--dyn-syms", "-W", library)
            names = sorted(l.split()[7] for l in exported.splitlines()
                           if len(l.split()) >= 8 and l.split()[4] == "GLOBAL" and
                           l.split()[6] != "UND")
            listed = sorted(l.split()[0].split("@")[0] for l in symbols.splitlines()
                            if l.startswith(" "))
            self.assertEqual(listed, names)
            self.assertEqual(len(names), 13)

    def test_postrm_leaves_the_unit_unmasked_and_purge_deletes_the_state(self):
        """The service's postrm run in a mount namespace of its own, over a throwaway /var/lib,
        with deb-systemd-helper and systemctl recording their calls."""
        with tempfile.TemporaryDirectory() as d:
            sh("dpkg-deb", "-e", deb(SERVICE), d + "/control")
            os.mkdir(d + "/bin")
            for tool in ("deb-systemd-helper", "systemctl"):
                with open("%s/bin/%s" % (d, tool), "w") as f:
                    f.write('#!/bin/sh\necho "%s $*" >> %s/calls\n' % (tool, d))
                os.chmod("%s/bin/%s" % (d, tool), 0o755)
            script = ("mount -t tmpfs none /run && mkdir -p /run/systemd/system && "
                      "mount -t tmpfs none /var/lib && mkdir -p /var/lib/private/bvservice && "
                      "touch /var/lib/private/bvservice/bvservice.db && "
                      "ln -s private/bvservice /var/lib/bvservice && "
                      "mount --bind {d}/bin/deb-systemd-helper /usr/bin/deb-systemd-helper && "
                      "PATH={d}/bin:$PATH sh {d}/control/postrm remove && "
                      "echo remove-left: $(ls /var/lib/private/bvservice) >> {d}/calls && "
                      "PATH={d}/bin:$PATH sh {d}/control/postrm purge && "
                      "echo purge-left: $(ls -A /var/lib /var/lib/private) >> {d}/calls")
            sh("unshare", "-rm", "sh", "-c", script.format(d=d))
            with open(d + "/calls") as f:
                calls = f.read().splitlines()
        # No mask on remove (current debhelper dropped it): a reinstall starts it again.
        self.assertEqual(calls, ["systemctl --system daemon-reload",
                                 "remove-left: bvservice.db",
                                 "deb-systemd-helper purge bvservice.service",
                                 "purge-left: /var/lib: private /var/lib/private:"])

    def test_file_lists(self):
        lib = "/usr/lib/" + MULTIARCH
        expected = {
            SERVICE: {
                "/etc/default/bvservice": "-rw-r--r--",
                "/lib/systemd/system/bvservice.service": "-rw-r--r--",
                "/usr/sbin/bvservice": "-rwxr-xr-x",
                "/usr/share/doc/brevane-service/changelog.gz": "-rw-r--r--",
                "/usr/share/doc/brevane-service/examples/credentials.conf": "-rw-r--r--",
                "/usr/share/doc/brevane-service/examples/tls.conf": "-rw-r--r--",
                "/usr/share/doc/brevane-service/copyright": "-rw-r--r--",
                "/usr/share/man/man8/bvservice.8.gz": "-rw-r--r--",
            },
            TOOLS: {
                "/usr/bin/bvcheck": "l ../lib/brevane/bvcheck",
                "/usr/lib/brevane/bvcheck": "-rwxr-xr-x",
                "/usr/lib/brevane/bvres.dll": "-rw-r--r--",
                "/usr/lib/nagios/plugins/check_brevane": "-rwxr-xr-x",
                "/usr/share/doc/brevane-tools/changelog.gz": "-rw-r--r--",
                "/usr/share/doc/brevane-tools/copyright": "-rw-r--r--",
                "/usr/share/man/man1/bvcheck.1.gz": "-rw-r--r--",
                "/usr/share/man/man1/check_brevane.1.gz": "-rw-r--r--",
            },
            LIB: {
                lib + "/libbvproto.so.4": "l libbvproto.so.%s" % VERSION,
                lib + "/libbvproto.so." + VERSION: "-rw-r--r--",
                "/usr/share/doc/libbvproto4/changelog.gz": "-rw-r--r--",
                "/usr/share/doc/libbvproto4/copyright": "-rw-r--r--",
            },
            DEV: {
                "/usr/include/bvproto.h": "-rw-r--r--",
                lib + "/libbvproto.so": "l libbvproto.so.4",
                lib + "/pkgconfig/bvproto.pc": "-rw-r--r--",
                "/usr/share/doc/libbvproto-dev/changelog.gz": "-rw-r--r--",
                "/usr/share/doc/libbvproto-dev/copyright": "-rw-r--r--",
            },
        }
        for package, files in expected.items():
            with self.subTest(package):
                found = listing(package)
                entries = {p: e for p, e in found.items() if not e[0].startswith("d")}
                self.assertEqual(sorted(entries), sorted(files))
                for path, (mode, owner, target) in found.items():
                    self.assertEqual(owner, "root/root", path)
                    if mode.startswith("d"):
                        self.assertEqual(mode, "drwxr-xr-x", path)
                    elif mode.startswith("l"):
                        self.assertEqual("l " + target, files[path], path)
                    else:
                        self.assertEqual(mode, files[path], path)

    def test_binaries(self):
        with tempfile.TemporaryDirectory() as root:
            unpack(root)
            lib = "%s/usr/lib/%s/libbvproto.so.%s" % (root, MULTIARCH, VERSION)
            programs = [root + "/usr/sbin/bvservice", root + "/usr/lib/brevane/bvcheck",
                        root + "/usr/lib/nagios/plugins/check_brevane", lib]
            for path in programs:
                with self.subTest(os.path.basename(path)):
                    sections = sh("readelf", "-SW", path)
                    self.assertNotIn(".debug_info", sections, "stripped")
                    dynamic = sh("readelf", "-dW", path)
                    self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)")
                    self.assertIn("BIND_NOW", dynamic)
            self.assertIn("Library soname: [libbvproto.so.4]", sh("readelf", "-dW", lib))
            self.assertIn("Shared library: [libbvproto.so.4]",
                          sh("readelf", "-dW", root + "/usr/lib/brevane/bvcheck"))
            with open(root + "/usr/lib/brevane/bvres.dll", "rb") as f:
                self.assertEqual(f.read(2), b"MZ")


class Lintian(unittest.TestCase):
    def test_no_errors_or_warnings(self):
        for package in PACKAGES_ALL:
            with self.subTest(package):
                p = subprocess.run(["lintian", "--fail-on", "error,warning",
                                    "--tag-display-limit", "0", deb(package)],
                                   capture_output=True, text=True)
                print(p.stdout, p.stderr)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertNotRegex(p.stdout, r"(?m)^[EW]: ")
                # What a library shipped inside a program's package used to draw.
                for tag in ("link-to-shared-library-in-wrong-package", "maintscript-calls-ldconfig",
                            "package-name-doesnt-match-sonames"):
                    self.assertNotIn(tag, p.stdout)


class Unit(unittest.TestCase):
    def test_systemd_analyze_security_rates_the_exposure_at_most_2(self):
        with tempfile.TemporaryDirectory() as root:
            unpack(root)
            p = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                                "--threshold=20", root + "/lib/systemd/system/bvservice.service"],
                               capture_output=True, text=True)
        print(p.stdout)
        m = re.search(r"Overall exposure level for bvservice\.service: (\d+\.\d+) ", p.stdout)
        self.assertTrue(m, p.stdout + p.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, p.stdout)
        self.assertEqual(p.returncode, 0, "above --threshold=20: " + p.stdout + p.stderr)

    def test_the_credential_drop_ins_verify_with_the_unit(self):
        # (drop-in, its sources, the settings it adds)
        cases = (
            ("credentials.conf", ("members", "pgpass"),
             {"LoadCredential": ["members:/etc/bvservice/members",
                                 "pgpass:/etc/bvservice/pgpass"],
              "Environment": ['"BVSERVICE_CREDENTIAL_OPTS=--members-file %d/members"',
                              "PGPASSFILE=%d/pgpass"]}),
            ("tls.conf", ("tls/fullchain.pem", "tls/privkey.pem"),
             {"LoadCredential": ["tls-cert:/etc/bvservice/tls/fullchain.pem",
                                 "tls-key:/etc/bvservice/tls/privkey.pem"],
              "Environment": ['"BVSERVICE_TLS_OPTS=--tls-cert %d/tls-cert --tls-key %d/tls-key"']}),
        )
        for name, sources, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                unpack(root)
                shutil.copytree("/lib/systemd/system", root + "/lib/systemd/system",
                                symlinks=True, dirs_exist_ok=True)
                drop_in = root + "/etc/systemd/system/bvservice.service.d"
                os.makedirs(drop_in)
                shutil.copy(root + "/usr/share/doc/brevane-service/examples/" + name, drop_in)
                for source in sources:
                    os.makedirs(os.path.dirname(root + "/etc/bvservice/" + source), exist_ok=True)
                    with open(root + "/etc/bvservice/" + source, "w") as f:
                        f.write("")
                p = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + root,
                                    "/lib/systemd/system/bvservice.service"],
                                   capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertNotIn("bvservice.service", p.stderr, p.stderr)
                settings = unit_settings(drop_in + "/" + name)
                self.assertEqual(settings, expected)

    def test_systemd_analyze_verify_accepts_the_unit(self):
        with tempfile.TemporaryDirectory() as root:
            unpack(root)
            # The units it depends on, from this system, beside it in the root.
            shutil.copytree("/lib/systemd/system", root + "/lib/systemd/system", symlinks=True,
                            dirs_exist_ok=True)
            p = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + root,
                                "/lib/systemd/system/bvservice.service"],
                               capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertNotIn("bvservice.service", p.stderr, p.stderr)

    def test_the_unit_runs_it_as_a_dynamic_user_with_one_capability(self):
        with tempfile.TemporaryDirectory() as root:
            unpack(root)
            settings = unit_settings(root + "/lib/systemd/system/bvservice.service")
        self.assertEqual(settings["DynamicUser"], ["yes"])
        self.assertEqual(settings["StateDirectory"], ["bvservice"])
        self.assertEqual(settings["CapabilityBoundingSet"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(settings["UMask"], ["0077"])
        self.assertEqual(settings["RestrictAddressFamilies"], ["AF_UNIX AF_INET AF_INET6"])
        self.assertEqual(settings["SystemCallFilter"], ["@system-service", "~@privileged"])
        for name in ("PrivateDevices", "ProtectKernelTunables", "ProtectKernelModules",
                     "ProtectKernelLogs", "ProtectControlGroups", "ProtectClock",
                     "ProtectHostname", "RestrictNamespaces", "MemoryDenyWriteExecute",
                     "LockPersonality", "NoNewPrivileges"):
            self.assertEqual(settings[name], ["yes"], name)
        # A capability held in a user namespace of its own would not bind port 80.
        self.assertNotIn("PrivateUsers", settings)
        # Credentials only through a drop-in: a missing source would stop the service starting.
        self.assertNotIn("LoadCredential", settings)
        self.assertEqual(settings["AmbientCapabilities"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(settings["EnvironmentFile"], ["-/etc/default/bvservice"])
        self.assertEqual(settings["StandardError"], ["journal"])
        self.assertNotIn("User", settings)
        self.assertRegex(settings["ExecStart"][0],
                         r"^/usr/sbin/bvservice --db /var/lib/bvservice/bvservice\.db ")


def unit_settings(path):
    settings = {}
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines:
        line = line.strip()
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def exec_start(root, state, listen, **more):
    """The unit's command with its environment filled in as systemd does: the unit's defaults,
    then the default file, then more; the root's paths in place of the system's."""
    settings = unit_settings(root + "/lib/systemd/system/bvservice.service")
    env = dict(v.split("=", 1) for v in settings["Environment"])
    with open(root + "/etc/default/bvservice") as f:
        lines = f.read().splitlines()
    for line in lines:
        line = line.strip()
        if line and not line.startswith("#"):
            key, value = line.split("=", 1)
            env[key] = " ".join(shlex.split(value))
    env["BVSERVICE_LISTEN"] = listen
    env.update(more)
    argv = []
    for word in settings["ExecStart"][0].split():
        m = re.fullmatch(r"\$\{(\w+)\}|\$(\w+)", word)
        if m and m.group(1):
            argv.append(env[m.group(1)])
        elif m:
            argv.extend(env[m.group(2)].split())
        else:
            argv.append(word.replace("/var/lib/bvservice", state))
    argv[0] = root + argv[0]
    return argv


class Installed(unittest.TestCase):
    def test_the_installed_service_and_tools_work_together(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as elsewhere:
            unpack(root)
            state = elsewhere + "/state"
            os.mkdir(state)
            service = Process(exec_start(root, state, HOST), ready=(HOST, 5600),
                              log=elsewhere + "/service.log")
            try:
                env = dict(os.environ, LD_LIBRARY_PATH="%s/usr/lib/%s" % (root, MULTIARCH))
                # From a folder without bvres.dll: the module must be found beside the program.
                check = subprocess.run([root + "/usr/bin/bvcheck", HOST], capture_output=True,
                                       text=True, cwd=elsewhere, env=env, timeout=120)
                plugin = run_plugin(root + "/usr/lib/nagios/plugins/check_brevane",
                                    ["-H", HOST, "-w", "5", "-c", "10"])
            finally:
                service.stop()
            self.assertTrue(os.path.isfile(state + "/bvservice.db"), "the database on disk")
            self.assertEqual(check.returncode, 0, check.stdout)
            lines = check.stdout.splitlines()
            verdicts = [l for l in lines if l.startswith("[")]
            self.assertEqual(len(verdicts), 7, check.stdout)
            self.assertTrue(all(l.startswith("[PASS]") for l in verdicts), check.stdout)
            self.assertEqual(lines[-1], "OVERALL: PASS")
            self.assertEqual(plugin.code, 0, plugin.out)
            self.assertEqual(list(plugin.perf), ["http", "pop3", "smtp", "modem"])

    def test_the_default_files_dual_stack_example_serves_both_families(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as elsewhere:
            unpack(root)
            with open(root + "/etc/default/bvservice") as f:
                text = f.read()
            # The commented example that follows the words "dual stack".
            example = {}
            for key, value in re.findall(r'(?m)^#\s+(BVSERVICE_\w+)=(.*)$',
                                         text.split("dual stack", 1)[-1]):
                example.setdefault(key, value)
            self.assertEqual(example.get("BVSERVICE_LISTEN"), "0.0.0.0", example)
            # systemd takes the quoted value whole, and $BVSERVICE_OPTS splits it at spaces.
            opts = " ".join(shlex.split(example.get("BVSERVICE_OPTS", "")))
            self.assertEqual(opts.split(), ["--listen", "::"])
            # The example's wildcards, each narrowed to one address of its family: this test's
            # own, so that it shares no port with other tests in the namespace.
            subprocess.run(["ip", "-6", "addr", "replace", HOST6 + "/128", "dev", "lo", "nodad"],
                           check=True)
            self.addCleanup(subprocess.run, ["ip", "-6", "addr", "del", HOST6 + "/128", "dev", "lo"])
            opts = opts.replace("::", HOST6)
            state = elsewhere + "/state"
            os.mkdir(state)
            service = Process(exec_start(root, state, HOST, BVSERVICE_OPTS=opts + " --quiet"),
                              ready=(HOST, 5600), log=elsewhere + "/service.log")
            try:
                env = dict(os.environ, LD_LIBRARY_PATH="%s/usr/lib/%s" % (root, MULTIARCH))
                checks = [subprocess.run([root + "/usr/bin/bvcheck", host], capture_output=True,
                                         text=True, cwd=elsewhere, env=env, timeout=120)
                          for host in (HOST, HOST6)]
            finally:
                service.stop()
            for check in checks:
                self.assertEqual(check.returncode, 0, check.stdout)
                self.assertEqual(check.stdout.splitlines()[-1], "OVERALL: PASS")

    def test_the_tls_drop_in_serves_the_mail_ports_from_the_credentials_directory(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as elsewhere:
            unpack(root)
            settings = unit_settings(root + "/usr/share/doc/brevane-service/examples/tls.conf")
            # What systemd does: each source copied under its name into %d.
            credentials = elsewhere + "/credentials"
            os.mkdir(credentials)
            sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
               "-subj", "/CN=mail.brevane.example", "-keyout", credentials + "/tls-key",
               "-out", credentials + "/tls-cert")
            key, value = settings["Environment"][0].strip('"').split("=", 1)
            state = elsewhere + "/state"
            os.mkdir(state)
            service = Process(exec_start(root, state, HOST,
                                         **{key: value.replace("%d", credentials)}),
                              ready=(HOST, 5600), log=elsewhere + "/service.log")
            try:
                with open(credentials + "/tls-cert") as f:
                    expected = ssl.PEM_cert_to_DER_cert(f.read())
                context = ssl.create_default_context()
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                served = {}
                for port in (995, 465):
                    with socket.create_connection((HOST, port), timeout=10) as raw:
                        with context.wrap_socket(raw) as tls:
                            served[port] = (tls.getpeercert(binary_form=True),
                                            tls.recv(4)[:1])
            finally:
                service.stop()
            self.assertEqual(served, {995: (expected, b"+"), 465: (expected, b"2")})

    def test_a_c_program_builds_on_the_installed_header_and_pkg_config_file(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as work:
            unpack(root)
            env = dict(os.environ, PKG_CONFIG_SYSROOT_DIR=root,
                       PKG_CONFIG_LIBDIR="%s/usr/lib/%s/pkgconfig" % (root, MULTIARCH))
            self.assertEqual(sh("pkg-config", "--modversion", "bvproto", env=env).strip(), VERSION)
            flags = sh("pkg-config", "--cflags", "--libs", "bvproto", env=env).split()
            with open(work + "/use.c", "w") as f:
                f.write('#include <bvproto.h>\n#include <stdio.h>\n'
                        'int main(void) { bv_diag_result r; int up = bv_net_init();\n'
                        '  printf("%d %d\\n", up, (int)sizeof r.http_text); return !up; }\n')
            sh("cc", "-std=c99", "-Wall", "-Werror", "-o", work + "/use", work + "/use.c", *flags)
            out = sh(work + "/use", env=dict(os.environ, LD_LIBRARY_PATH="%s/usr/lib/%s" % (
                root, MULTIARCH)))
            self.assertEqual(out, "1 128\n")


if __name__ == "__main__":
    PACKAGES, VERSION, MULTIARCH = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    if any(a.startswith("Installed") for a in sys.argv[1:]):
        require_private_network()
    unittest.main(verbosity=2)
