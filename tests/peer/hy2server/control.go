package main

import (
	"encoding/json"
	"net"
	"net/http"
	"strconv"
	"sync/atomic"

	"github.com/lucas-clemente/quic-go"
)

// startControl serves the test hooks on plain HTTP over loopback TCP:
//
//	GET  /stats                      counters as JSON
//	GET  /conns                      open connections as JSON
//	POST /close?code=256&reason=...  close every connection with that code
func (s *server) startControl(addr string) (string, error) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return "", err
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/stats", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		_ = json.NewEncoder(w).Encode(s.st.load())
	})
	mux.HandleFunc("/conns", func(w http.ResponseWriter, r *http.Request) {
		type connInfo struct {
			ID          int64  `json:"id"`
			Remote      string `json:"remote"`
			Authed      bool   `json:"authed"`
			UDPSessions int    `json:"udpSessions"`
		}
		out := []connInfo{}
		for _, c := range s.allConns() {
			c.udpMu.Lock()
			n := len(c.udp)
			c.udpMu.Unlock()
			out = append(out, connInfo{ID: c.id, Remote: c.remote, Authed: atomic.LoadInt32(&c.authed) == 1, UDPSessions: n})
		}
		w.Header().Set("Content-Type", "application/json")
		_ = json.NewEncoder(w).Encode(out)
	})
	mux.HandleFunc("/close", func(w http.ResponseWriter, r *http.Request) {
		if r.Method != http.MethodPost {
			http.Error(w, "POST only", http.StatusMethodNotAllowed)
			return
		}
		code, err := strconv.ParseUint(r.URL.Query().Get("code"), 0, 62)
		if err != nil {
			http.Error(w, "bad code", http.StatusBadRequest)
			return
		}
		reason := r.URL.Query().Get("reason")
		n := 0
		for _, c := range s.allConns() {
			_ = c.conn.CloseWithError(quic.ApplicationErrorCode(code), reason)
			n++
		}
		s.logf("control closed %d connections code=%#x reason=%q", n, code, reason)
		_ = json.NewEncoder(w).Encode(map[string]int{"closed": n})
	})
	go func() { _ = http.Serve(ln, mux) }()
	return ln.Addr().String(), nil
}
