#!/usr/bin/env python3
"""The mail ports' TLS as Debian's testssl.sh sees it (protocols and every cipher offered, on 995
and 465 and through STARTTLS on 110 and 587, the four scans at once), and a certificate renewed
on disk served after SIGHUP to the next connection of each port. Run inside a private network
namespace (ctest's unshare)."""
import hashlib
import json
import os
import poplib
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from mail_rig import client_context, make_certificate

BVSERVICE = sys.argv.pop(1)
HOST = "127.0.0.181"
# (port, testssl's STARTTLS protocol or None for TLS from the first byte)
PORTS = ((995, None), (465, None), (110, "pop3"), (587, "smtp"))
# Mozilla's "intermediate" configuration: the suites a server may offer, by code and IANA name.
INTERMEDIATE = {
    "x1301": "TLS_AES_128_GCM_SHA256",
    "x1302": "TLS_AES_256_GCM_SHA384",
    "x1303": "TLS_CHACHA20_POLY1305_SHA256",
    "xc02b": "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "xc02f": "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "xc02c": "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "xc030": "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "xcca9": "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    "xcca8": "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    "x9e": "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256",
    "x9f": "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384",
    "xccaa": "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
}
# testssl's finding for each protocol: offered or not.
PROTOCOLS = {"SSLv2": False, "SSLv3": False, "TLS1": False, "TLS1_1": False, "TLS1_2": True,
             "TLS1_3": True}
SCAN_SECONDS = 150


def served_certificate(port, starttls):
    """sha256 of the certificate the next connection to port is served."""
    context = client_context()
    if starttls == "pop3":
        pop = poplib.POP3(HOST, port, timeout=10)
        try:
            pop.stls(context)
            return hashlib.sha256(pop.sock.getpeercert(binary_form=True)).hexdigest()
        finally:
            pop.close()
    if starttls == "smtp":
        smtp = smtplib.SMTP(HOST, port, timeout=10)
        try:
            smtp.starttls(context=context)
            return hashlib.sha256(smtp.sock.getpeercert(binary_form=True)).hexdigest()
        finally:
            smtp.close()
    with socket.create_connection((HOST, port), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            return hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest()


def fingerprint(path):
    with open(path) as f:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()


class TlsScan(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="bvs-tls-")
        cls.first = make_certificate(cls.work, "first", "brevane.example")
        cls.second = make_certificate(cls.work, "second", "brevane.example")
        cls.cert = os.path.join(cls.work, "live.crt")
        cls.key = os.path.join(cls.work, "live.key")
        shutil.copy(cls.first[0], cls.cert)
        shutil.copy(cls.first[1], cls.key)
        cls.log = open(os.path.join(cls.work, "bvservice.log"), "w")
        cls.proc = subprocess.Popen(
            [BVSERVICE, "--listen", HOST, "--db", ":memory:", "--tls-cert", cls.cert,
             "--tls-key", cls.key], stdout=subprocess.PIPE, stderr=cls.log, text=True)
        line = cls.proc.stdout.readline()
        if "listening" not in line:
            cls.tearDownClass()
            raise RuntimeError("bvservice did not start: " + line)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=30)
        cls.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_testssl_finds_only_tls_1_2_and_1_3_with_intermediate_ciphers(self):
        scans = []
        try:
            for port, starttls in PORTS:
                report = os.path.join(self.work, "scan-%d.json" % port)
                command = ["testssl", "--jsonfile", report, "--warnings", "off", "--quiet",
                           "--color", "0", "--protocols", "--cipher-per-proto"]
                if starttls:
                    command += ["--starttls", starttls]
                output = open(os.path.join(self.work, "scan-%d.txt" % port), "w")
                scans.append((port, report, output, subprocess.Popen(
                    command + ["%s:%d" % (HOST, port)], stdout=output,
                    stderr=subprocess.STDOUT)))
            deadline = time.monotonic() + SCAN_SECONDS
            for port, _, _, scan in scans:
                # Its exit code counts findings: the report is what tells.
                scan.wait(timeout=max(1, deadline - time.monotonic()))
        finally:
            for _, _, output, scan in scans:
                if scan.poll() is None:
                    scan.kill()
                    scan.wait()
                output.close()
        for port, report, _, _ in scans:
            with self.subTest(port=port):
                with open(report) as f:
                    findings = json.load(f)
                self.assertFalse([f for f in findings if f["severity"] == "FATAL"], findings)
                by_id = {f["id"]: f["finding"] for f in findings}
                for protocol, offered in PROTOCOLS.items():
                    self.assertIn(protocol, by_id)
                    self.assertEqual(by_id[protocol].startswith("offered"), offered,
                                     (protocol, by_id[protocol]))
                ciphers = {}
                for f in findings:
                    if f["id"].startswith("cipher-tls1_"):
                        protocol, code = f["id"][len("cipher-"):].rsplit("_", 1)
                        ciphers.setdefault(protocol, []).append((code, f["finding"].split()[-1]))
                self.assertEqual(sorted(ciphers), ["tls1_2", "tls1_3"], ciphers)
                for protocol, offered in ciphers.items():
                    for code, name in offered:
                        self.assertEqual(INTERMEDIATE.get(code), name, (protocol, code))
                    # TLS 1.3's suites only in 1.3, and the other way round.
                    self.assertTrue(all(code.startswith("x130") == (protocol == "tls1_3")
                                        for code, _ in offered), offered)

    def test_sighup_serves_the_new_certificate_to_the_next_connection_of_every_port(self):
        for port, starttls in PORTS:
            self.assertEqual(served_certificate(port, starttls), fingerprint(self.first[0]), port)
        try:
            shutil.copy(self.second[0], self.cert + ".new")
            shutil.copy(self.second[1], self.key + ".new")
            os.replace(self.cert + ".new", self.cert)
            os.replace(self.key + ".new", self.key)
            self.proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while served_certificate(*PORTS[0]) != fingerprint(self.second[0]):
                self.assertLess(time.monotonic(), deadline, "the new certificate was not served")
                time.sleep(0.1)
            for port, starttls in PORTS:
                self.assertEqual(served_certificate(port, starttls), fingerprint(self.second[0]),
                                 port)
            self.assertIsNone(self.proc.poll())
        finally:
            shutil.copy(self.first[0], self.cert)
            shutil.copy(self.first[1], self.key)
            self.proc.send_signal(signal.SIGHUP)


if __name__ == "__main__":
    unittest.main(verbosity=2)
