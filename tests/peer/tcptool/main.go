// tcptool provides the plain endpoints the tunnel tests talk to, and a
// measuring receiver:
//
//	tcptool echo    -listen ADDR              echo every TCP connection
//	tcptool source  -listen ADDR -size N      send N pattern bytes, then FIN (-1: endless)
//	tcptool sink    -listen ADDR              read to EOF, answer "bytes=N sha256=HEX\n"
//	tcptool udpecho -listen ADDR              echo every UDP packet
//	tcptool http    -listen ADDR              GET /bytes/N, GET /, POST /upload
//	tcptool recv    -connect ADDR [-socks P] [-size N] [-send TEXT]
//	                                          read (via SOCKS5 when -socks) and report JSON
//
// Listeners print "listening ADDR" as their first stdout line (and write
// -addr-file); they run until killed.
package main

import (
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"syscall"
	"time"

	"ovrypeer/hyproto"
)

var logger = log.New(os.Stderr, "tcptool: ", log.Lmicroseconds)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: tcptool echo|source|sink|udpecho|http|recv [flags]")
		os.Exit(2)
	}
	mode := os.Args[1]
	fs := flag.NewFlagSet(mode, flag.ExitOnError)
	listen := fs.String("listen", "127.0.0.1:0", "address to listen on")
	addrFile := fs.String("addr-file", "", "write the bound address here")
	size := fs.Int64("size", 0, "source: bytes per connection (-1 endless); recv: bytes expected (0: to EOF)")
	quiet := fs.Bool("quiet", false, "no per-connection log lines")
	connect := fs.String("connect", "", "recv: host:port to read from")
	socks := fs.String("socks", "", "recv: SOCKS5 proxy to go through (domain names are sent unresolved)")
	send := fs.String("send", "", "recv: text to send first (\\r\\n escapes allowed), e.g. an HTTP request")
	verify := fs.Bool("verify", true, "recv: check the bytes against the test pattern")
	_ = fs.Parse(os.Args[2:])
	logf := func(f string, a ...interface{}) {
		if !*quiet {
			logger.Printf(f, a...)
		}
	}

	if mode == "recv" {
		os.Exit(recv(*connect, *socks, *size, strings.ReplaceAll(strings.ReplaceAll(*send, `\r`, "\r"), `\n`, "\n"), *verify))
	}
	announce := func(addr string) {
		fmt.Printf("listening %s\n", addr)
		if *addrFile != "" {
			tmp := *addrFile + ".tmp"
			if err := os.WriteFile(tmp, []byte(addr+"\n"), 0o644); err == nil {
				_ = os.Rename(tmp, *addrFile)
			}
		}
	}
	if mode == "udpecho" {
		pc, err := net.ListenPacket("udp", *listen)
		if err != nil {
			logger.Fatal(err)
		}
		announce(pc.LocalAddr().String())
		buf := make([]byte, 65536)
		for {
			n, from, err := pc.ReadFrom(buf)
			if err != nil {
				logger.Fatal(err)
			}
			logf("udp %d bytes from %s", n, from)
			_, _ = pc.WriteTo(buf[:n], from)
		}
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		logger.Fatal(err)
	}
	announce(ln.Addr().String())
	if mode == "http" {
		logger.Fatal(http.Serve(ln, httpHandler(logf)))
	}
	var handle func(net.Conn)
	switch mode {
	case "echo":
		handle = func(c net.Conn) {
			n, _ := io.Copy(c, c)
			logf("echo %s %d bytes", c.RemoteAddr(), n)
		}
	case "source":
		handle = func(c net.Conn) {
			go func() { _, _ = io.Copy(io.Discard, c) }()
			n, err := io.Copy(c, &hyproto.PatternReader{Remain: *size})
			logf("source %s sent %d bytes (%v)", c.RemoteAddr(), n, err)
		}
	case "sink":
		handle = func(c net.Conn) {
			h := sha256.New()
			n, err := io.Copy(h, c)
			logf("sink %s got %d bytes (%v)", c.RemoteAddr(), n, err)
			fmt.Fprintf(c, "bytes=%d sha256=%s\n", n, hex.EncodeToString(h.Sum(nil)))
		}
	default:
		logger.Fatalf("unknown mode %q", mode)
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			logger.Fatal(err)
		}
		go func() {
			defer c.Close()
			handle(c)
			if tc, ok := c.(*net.TCPConn); ok {
				_ = tc.CloseWrite()
			}
		}()
	}
}

func httpHandler(logf func(string, ...interface{})) http.Handler {
	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		logf("http %s %s %s from %s", r.Method, r.Host, r.URL.Path, r.RemoteAddr)
		if r.URL.Path != "/" {
			http.NotFound(w, r)
			return
		}
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		fmt.Fprint(w, "<!doctype html><title>peer page</title><p>hello through the tunnel</p>\n")
	})
	mux.HandleFunc("/bytes/", func(w http.ResponseWriter, r *http.Request) {
		n, err := strconv.ParseInt(strings.TrimPrefix(r.URL.Path, "/bytes/"), 10, 64)
		if err != nil || n < 0 {
			http.Error(w, "bad size", http.StatusBadRequest)
			return
		}
		logf("http GET %s (%d bytes) from %s", r.URL.Path, n, r.RemoteAddr)
		w.Header().Set("Content-Type", "application/octet-stream")
		w.Header().Set("Content-Length", strconv.FormatInt(n, 10))
		_, _ = io.Copy(w, &hyproto.PatternReader{Remain: n})
	})
	mux.HandleFunc("/upload", func(w http.ResponseWriter, r *http.Request) {
		h := sha256.New()
		n, err := io.Copy(h, r.Body)
		logf("http %s /upload %d bytes (%v) from %s", r.Method, n, err, r.RemoteAddr)
		fmt.Fprintf(w, "bytes=%d sha256=%s\n", n, hex.EncodeToString(h.Sum(nil)))
	})
	return mux
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	_ = syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Sec+ru.Stime.Sec) + float64(ru.Utime.Usec+ru.Stime.Usec)/1e6
}

func emit(m map[string]interface{}) {
	b, _ := json.Marshal(m)
	fmt.Println(string(b))
}

func recv(addr, socks string, size int64, send string, verify bool) int {
	if addr == "" {
		fmt.Fprintln(os.Stderr, "tcptool recv: -connect is required")
		return 2
	}
	t0 := time.Now()
	cpu0 := cpuSeconds()
	var c net.Conn
	var err error
	if socks != "" {
		c, err = socksDial(socks, addr)
	} else {
		c, err = net.Dial("tcp", addr)
	}
	if err != nil {
		emit(map[string]interface{}{"ok": false, "error": err.Error()})
		return 1
	}
	defer c.Close()
	connected := time.Since(t0)
	if send != "" {
		if _, err := io.WriteString(c, send); err != nil {
			emit(map[string]interface{}{"ok": false, "error": err.Error()})
			return 1
		}
	}
	buf := make([]byte, 256<<10)
	var off int64
	var firstByte time.Duration
	var rerr error
	for size == 0 || off < size {
		b := buf
		if size > 0 && int64(len(b)) > size-off {
			b = b[:size-off]
		}
		n, err := c.Read(b)
		if n > 0 {
			if off == 0 {
				firstByte = time.Since(t0)
			}
			if verify && send == "" {
				if i := hyproto.CheckPattern(off, b[:n]); i >= 0 {
					rerr = fmt.Errorf("byte %d differs from the pattern", off+int64(i))
					break
				}
			}
			off += int64(n)
		}
		if err == io.EOF {
			if size > 0 && off < size {
				rerr = io.ErrUnexpectedEOF
			}
			break
		}
		if err != nil {
			rerr = err
			break
		}
	}
	el := time.Since(t0).Seconds()
	r := map[string]interface{}{"ok": rerr == nil, "bytes": off, "seconds": el,
		"connectMs": connected.Seconds() * 1000, "firstByteMs": firstByte.Seconds() * 1000,
		"mbitPerSec": float64(off) * 8 / el / 1e6, "cpuSeconds": cpuSeconds() - cpu0}
	if rerr != nil {
		r["error"] = rerr.Error()
	}
	emit(r)
	if rerr != nil {
		return 1
	}
	return 0
}

// socksDial opens a CONNECT through a SOCKS5 proxy without authentication.
func socksDial(proxy, target string) (net.Conn, error) {
	host, portText, err := net.SplitHostPort(target)
	if err != nil {
		return nil, err
	}
	port, err := strconv.Atoi(portText)
	if err != nil || port < 0 || port > 65535 {
		return nil, errors.New("bad port in " + target)
	}
	c, err := net.Dial("tcp", proxy)
	if err != nil {
		return nil, err
	}
	req := []byte{5, 1, 0, 5, 1, 0}
	if ip := net.ParseIP(host); ip != nil && ip.To4() != nil {
		req = append(req, 1)
		req = append(req, ip.To4()...)
	} else if ip != nil {
		req = append(req, 4)
		req = append(req, ip.To16()...)
	} else {
		if len(host) > 255 {
			c.Close()
			return nil, errors.New("host name too long")
		}
		req = append(req, 3, byte(len(host)))
		req = append(req, host...)
	}
	req = binary.BigEndian.AppendUint16(req, uint16(port))
	if _, err := c.Write(req); err != nil {
		c.Close()
		return nil, err
	}
	var greet [2]byte
	if _, err := io.ReadFull(c, greet[:]); err != nil || greet[0] != 5 || greet[1] != 0 {
		c.Close()
		return nil, fmt.Errorf("socks greeting refused (%v)", err)
	}
	var rep [10]byte
	if _, err := io.ReadFull(c, rep[:4]); err != nil {
		c.Close()
		return nil, err
	}
	if rep[1] != 0 {
		c.Close()
		return nil, fmt.Errorf("socks reply code %d", rep[1])
	}
	skip := 0
	switch rep[3] {
	case 1:
		skip = 4 + 2
	case 4:
		skip = 16 + 2
	case 3:
		var l [1]byte
		if _, err := io.ReadFull(c, l[:]); err != nil {
			c.Close()
			return nil, err
		}
		skip = int(l[0]) + 2
	}
	if _, err := io.CopyN(io.Discard, c, int64(skip)); err != nil {
		c.Close()
		return nil, err
	}
	return c, nil
}
