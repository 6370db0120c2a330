package main

import (
	"context"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"ovrypeer/hyproto"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

// H3_REQUEST_REJECTED: the stream was refused before any processing.
const h3RequestRejected = 0x10b

func paddingText() []byte { return hyproto.Padding(256, 2048) }

func (s *server) responsePadding() []byte {
	if s.cfg.respPadding >= 0 {
		return hyproto.Padding(s.cfg.respPadding, s.cfg.respPadding)
	}
	return hyproto.TCPResponsePadding()
}

// hijack takes over bidirectional streams that start with the TCP request
// type. The HTTP/3 layer has already consumed the type varint.
func (s *server) hijack(ft http3.FrameType, qc quic.Connection, str quic.Stream, err error) (bool, error) {
	if err != nil || ft != hyproto.FrameTypeTCPRequest {
		return false, nil
	}
	atomic.AddInt64(&s.st.TCPRequests, 1)
	cs := s.lookup(qc)
	if cs == nil || !cs.isAuthed() {
		// Streams before (or without) authentication are not served.
		atomic.AddInt64(&s.st.TCPUnauthed, 1)
		s.logf("tcp remote=%s rejected: not authenticated", qc.RemoteAddr())
		str.CancelRead(h3RequestRejected)
		str.CancelWrite(h3RequestRejected)
		return true, nil
	}
	s.handleTCP(cs, str)
	return true, nil
}

type builtinKind int

const (
	notBuiltin builtinKind = iota
	builtinEcho
	builtinDiscard
	builtinSource
)

// parseBuiltin recognises the in-process targets. ".invalid" never resolves,
// so a client that dials one of them directly instead of through the tunnel
// fails visibly.
func parseBuiltin(addr string) (builtinKind, int64) {
	host := addr
	if h, _, err := net.SplitHostPort(addr); err == nil {
		host = h
	}
	host = strings.ToLower(host)
	switch {
	case host == "echo.invalid":
		return builtinEcho, 0
	case host == "discard.invalid":
		return builtinDiscard, 0
	case host == "source.invalid":
		return builtinSource, -1
	case strings.HasPrefix(host, "source-") && strings.HasSuffix(host, ".invalid"):
		n, err := strconv.ParseInt(strings.TrimSuffix(strings.TrimPrefix(host, "source-"), ".invalid"), 10, 64)
		if err == nil && n >= 0 {
			return builtinSource, n
		}
	}
	return notBuiltin, 0
}

func (s *server) dialTarget(addr string) (net.Conn, error) {
	host, port, err := net.SplitHostPort(addr)
	if err != nil {
		return nil, err
	}
	ctx, cancel := context.WithTimeout(context.Background(), s.cfg.dialTimeout)
	defer cancel()
	ips, err := net.DefaultResolver.LookupIPAddr(ctx, host)
	if err != nil {
		return nil, err
	}
	var lastErr error
	tried := 0
	for _, ip := range ips {
		if !s.cfg.allowAny && !ip.IP.IsLoopback() {
			continue
		}
		tried++
		var d net.Dialer
		c, err := d.DialContext(ctx, "tcp", net.JoinHostPort(ip.String(), port))
		if err == nil {
			return c, nil
		}
		lastErr = err
	}
	if tried == 0 {
		return nil, fmt.Errorf("target %s is not a loopback address (this peer dials loopback only)", addr)
	}
	return nil, lastErr
}

func (s *server) handleTCP(cs *connState, str quic.Stream) {
	addr, err := hyproto.ReadTCPRequestBody(str)
	if err != nil {
		s.logf("tcp conn=%d remote=%s bad request: %v", cs.id, cs.remote, err)
		str.CancelRead(0)
		str.CancelWrite(0)
		return
	}
	if s.cfg.tcpDelay > 0 {
		time.Sleep(s.cfg.tcpDelay)
	}
	refuse := func(msg string) {
		atomic.AddInt64(&s.st.TCPRefused, 1)
		s.logf("tcp conn=%d remote=%s target=%s refused: %s", cs.id, cs.remote, addr, msg)
		_, _ = str.Write(hyproto.TCPResponse(1, msg, s.responsePadding()))
		_ = str.Close()
		str.CancelRead(0)
	}
	if s.cfg.refuse != "" {
		refuse(s.cfg.refuse)
		return
	}
	kind, size := notBuiltin, int64(0)
	if s.cfg.builtin {
		kind, size = parseBuiltin(addr)
	}
	var target net.Conn
	if kind == notBuiltin {
		target, err = s.dialTarget(addr)
		if err != nil {
			refuse(err.Error())
			return
		}
	}
	if _, err := str.Write(hyproto.TCPResponse(0, "", s.responsePadding())); err != nil {
		s.logf("tcp conn=%d remote=%s target=%s response write: %v", cs.id, cs.remote, addr, err)
		if target != nil {
			target.Close()
		}
		str.CancelRead(0)
		return
	}
	atomic.AddInt64(&s.st.TCPOK, 1)
	atomic.AddInt64(&s.st.TCPOpen, 1)
	defer atomic.AddInt64(&s.st.TCPOpen, -1)
	s.logf("tcp conn=%d remote=%s stream=%d target=%s ok", cs.id, cs.remote, str.StreamID(), addr)

	start := time.Now()
	var up, down int64
	switch kind {
	case builtinEcho:
		up, down = s.echo(str)
	case builtinDiscard:
		up = s.discard(str)
	case builtinSource:
		down = s.source(str, size)
	default:
		up, down = s.relay(str, target)
	}
	s.logf("tcp conn=%d remote=%s stream=%d target=%s done up=%d down=%d time=%s", cs.id, cs.remote, str.StreamID(), addr, up, down, time.Since(start).Round(time.Millisecond))
}

// countingWriter feeds the shared byte counters as data moves, so the stats
// show progress during long transfers.
type countingWriter struct {
	w       io.Writer
	n       int64
	counter *int64
}

func (c *countingWriter) Write(p []byte) (int, error) {
	n, err := c.w.Write(p)
	c.n += int64(n)
	atomic.AddInt64(c.counter, int64(n))
	return n, err
}

var bufPool = sync.Pool{New: func() interface{} { b := make([]byte, 64<<10); return &b }}

func copyCounted(dst io.Writer, src io.Reader, counter *int64) (int64, error) {
	bp := bufPool.Get().(*[]byte)
	defer bufPool.Put(bp)
	cw := &countingWriter{w: dst, counter: counter}
	// Only plain Read/Write: splice paths would skip the counting writer.
	_, err := io.CopyBuffer(struct{ io.Writer }{cw}, struct{ io.Reader }{src}, *bp)
	return cw.n, err
}

func (s *server) relay(str quic.Stream, target net.Conn) (up, down int64) {
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		var err error
		up, err = copyCounted(target, str, &s.st.BytesUp)
		if err != nil {
			// The client reset its side: nothing more will come, drop the target.
			target.Close()
			return
		}
		if tc, ok := target.(*net.TCPConn); ok {
			_ = tc.CloseWrite()
		}
	}()
	go func() {
		defer wg.Done()
		var err error
		down, err = copyCounted(str, target, &s.st.BytesDown)
		if err != nil {
			var se *quic.StreamError
			if errors.As(err, &se) {
				// The client stopped reading; the target is of no further use.
				target.Close()
			} else {
				str.CancelWrite(0)
			}
			return
		}
		_ = str.Close()
	}()
	wg.Wait()
	target.Close()
	str.CancelRead(0)
	return up, down
}

func (s *server) echo(str quic.Stream) (int64, int64) {
	n, err := copyCounted(str, str, &s.st.BytesDown)
	atomic.AddInt64(&s.st.BytesUp, n)
	if err != nil {
		str.CancelWrite(0)
		str.CancelRead(0)
	} else {
		_ = str.Close()
	}
	return n, n
}

func (s *server) discard(str quic.Stream) int64 {
	n, err := copyCounted(io.Discard, str, &s.st.BytesUp)
	if err != nil {
		str.CancelWrite(0)
	} else {
		_ = str.Close()
	}
	return n
}

func (s *server) source(str quic.Stream, size int64) int64 {
	// Whatever the client sends is read and dropped so its FIN or reset is seen.
	go func() { _, _ = io.Copy(io.Discard, str) }()
	n, err := copyCounted(str, &hyproto.PatternReader{Remain: size}, &s.st.BytesDown)
	if err != nil {
		str.CancelWrite(0)
	} else {
		_ = str.Close()
	}
	return n
}
