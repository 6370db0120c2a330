package main

import (
	"net"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"ovrypeer/hyproto"
)

// udpSession relays one client UDP session through its own local socket.
type udpSession struct {
	id     uint32
	cs     *connState
	sock   *net.UDPConn
	defrag hyproto.Defragger
	pktID  uint32
	last   int64 // unix nanos of the last traffic either way

	addrMu sync.Mutex
	addrs  map[string]*net.UDPAddr
}

// datagramLoop reads the connection's datagrams until it ends; the error that
// ends it is the connection's close reason, which the log line reports.
func (s *server) datagramLoop(cs *connState) {
	defer s.unregister(cs)
	for {
		b, err := cs.conn.ReceiveMessage()
		if err != nil {
			s.logf("conn id=%d remote=%s closed: %v", cs.id, cs.remote, err)
			cs.udpMu.Lock()
			cs.udpDone = true
			for id, u := range cs.udp {
				u.sock.Close()
				delete(cs.udp, id)
			}
			cs.udpMu.Unlock()
			return
		}
		atomic.AddInt64(&s.st.DatagramsIn, 1)
		if !cs.isAuthed() || !s.cfg.udp {
			atomic.AddInt64(&s.st.DatagramsDrop, 1)
			continue
		}
		m, err := hyproto.ParseUDPMessage(b)
		if err != nil {
			atomic.AddInt64(&s.st.DatagramsDrop, 1)
			s.logf("udp conn=%d bad message: %v", cs.id, err)
			continue
		}
		u := s.udpSession(cs, m.SessionID)
		if u == nil {
			continue
		}
		full := u.defrag.Feed(m)
		if full == nil {
			continue
		}
		atomic.StoreInt64(&u.last, time.Now().UnixNano())
		if s.cfg.builtin && isEchoTarget(full.Addr) {
			s.sendUDP(u, full.Addr, full.Data)
			continue
		}
		dst, err := u.resolve(s, full.Addr)
		if err != nil {
			atomic.AddInt64(&s.st.DatagramsDrop, 1)
			s.logf("udp conn=%d session=%d target=%s dropped: %v", cs.id, u.id, full.Addr, err)
			continue
		}
		if _, err := u.sock.WriteToUDP(full.Data, dst); err != nil {
			s.logf("udp conn=%d session=%d target=%s send: %v", cs.id, u.id, full.Addr, err)
		}
	}
}

func isEchoTarget(addr string) bool {
	host := addr
	if h, _, err := net.SplitHostPort(addr); err == nil {
		host = h
	}
	return strings.EqualFold(host, "echo.invalid")
}

func (s *server) udpSession(cs *connState, id uint32) *udpSession {
	cs.udpMu.Lock()
	defer cs.udpMu.Unlock()
	if cs.udpDone {
		return nil
	}
	if u := cs.udp[id]; u != nil {
		return u
	}
	sock, err := net.ListenUDP("udp", nil)
	if err != nil {
		s.logf("udp conn=%d session=%d socket: %v", cs.id, id, err)
		return nil
	}
	u := &udpSession{id: id, cs: cs, sock: sock, addrs: map[string]*net.UDPAddr{}, last: time.Now().UnixNano()}
	cs.udp[id] = u
	atomic.AddInt64(&s.st.UDPSessions, 1)
	s.logf("udp conn=%d remote=%s session=%d new", cs.id, cs.remote, id)
	go s.udpReadLoop(u)
	go s.udpIdleWatch(u)
	return u
}

func (u *udpSession) resolve(s *server, addr string) (*net.UDPAddr, error) {
	u.addrMu.Lock()
	defer u.addrMu.Unlock()
	if a := u.addrs[addr]; a != nil {
		return a, nil
	}
	a, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, err
	}
	if !s.cfg.allowAny && !a.IP.IsLoopback() {
		return nil, errNotLoopback
	}
	u.addrs[addr] = a
	return a, nil
}

type constErr string

func (e constErr) Error() string { return string(e) }

const errNotLoopback = constErr("not a loopback address (this peer relays to loopback only)")

func (s *server) udpReadLoop(u *udpSession) {
	buf := make([]byte, 65536)
	for {
		n, from, err := u.sock.ReadFromUDP(buf)
		if err != nil {
			return
		}
		atomic.StoreInt64(&u.last, time.Now().UnixNano())
		s.sendUDP(u, from.String(), buf[:n])
	}
}

func (s *server) sendUDP(u *udpSession, addr string, data []byte) {
	pid := uint16(atomic.AddUint32(&u.pktID, 1))
	m := &hyproto.UDPMessage{SessionID: u.id, PacketID: pid, Addr: addr, Data: data}
	for _, f := range hyproto.Fragment(m, s.cfg.udpMsgSize) {
		if err := u.cs.conn.SendMessage(f.Serialize()); err != nil {
			atomic.AddInt64(&s.st.DatagramsDrop, 1)
			s.logf("udp conn=%d session=%d send: %v", u.cs.id, u.id, err)
			return
		}
		atomic.AddInt64(&s.st.DatagramsOut, 1)
	}
}

func (s *server) udpIdleWatch(u *udpSession) {
	t := time.NewTicker(time.Second)
	defer t.Stop()
	for range t.C {
		u.cs.udpMu.Lock()
		gone := u.cs.udpDone
		u.cs.udpMu.Unlock()
		if gone {
			return
		}
		if time.Since(time.Unix(0, atomic.LoadInt64(&u.last))) < s.cfg.udpIdle {
			continue
		}
		u.cs.udpMu.Lock()
		if u.cs.udp[u.id] == u {
			delete(u.cs.udp, u.id)
		}
		u.cs.udpMu.Unlock()
		u.sock.Close()
		s.logf("udp conn=%d session=%d idle, closed", u.cs.id, u.id)
		return
	}
}
