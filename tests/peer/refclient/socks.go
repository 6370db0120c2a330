package main

import (
	"context"
	"encoding/binary"
	"io"
	"net"
	"strconv"
	"time"
)

// serveSocks is a minimal SOCKS5 front (no authentication, CONNECT only) so
// the same benchmark tools can drive this client and ours.
func serveSocks(c *client, addr string) int {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		emit(result{"ok": false, "error": err.Error()})
		return 1
	}
	emit(result{"ok": true, "socks": ln.Addr().String()})
	go func() {
		// Datagrams are not used in this mode, so the receive call only
		// returns when the connection ends, carrying the reason.
		var err error
		for err == nil {
			_, err = c.conn.ReceiveMessage()
		}
		emit(result{"ok": false, "closed": err.Error()})
		ln.Close()
	}()
	for {
		conn, err := ln.Accept()
		if err != nil {
			logger.Printf("socks: %v", err)
			return 1
		}
		go socksConn(c, conn)
	}
}

func socksConn(c *client, conn net.Conn) {
	defer conn.Close()
	_ = conn.SetDeadline(time.Now().Add(30 * time.Second))
	head := make([]byte, 2)
	if _, err := io.ReadFull(conn, head); err != nil || head[0] != 5 {
		return
	}
	methods := make([]byte, head[1])
	if _, err := io.ReadFull(conn, methods); err != nil {
		return
	}
	if _, err := conn.Write([]byte{5, 0}); err != nil {
		return
	}
	req := make([]byte, 4)
	if _, err := io.ReadFull(conn, req); err != nil {
		return
	}
	reply := func(code byte) { _, _ = conn.Write([]byte{5, code, 0, 1, 0, 0, 0, 0, 0, 0}) }
	if req[0] != 5 || req[1] != 1 {
		reply(7)
		return
	}
	var host string
	switch req[3] {
	case 1:
		b := make([]byte, 4)
		if _, err := io.ReadFull(conn, b); err != nil {
			return
		}
		host = net.IP(b).String()
	case 4:
		b := make([]byte, 16)
		if _, err := io.ReadFull(conn, b); err != nil {
			return
		}
		host = net.IP(b).String()
	case 3:
		l := make([]byte, 1)
		if _, err := io.ReadFull(conn, l); err != nil {
			return
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(conn, b); err != nil {
			return
		}
		host = string(b)
	default:
		reply(8)
		return
	}
	pb := make([]byte, 2)
	if _, err := io.ReadFull(conn, pb); err != nil {
		return
	}
	target := net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(pb))))
	ctx, cancel := context.WithTimeout(context.Background(), 15*time.Second)
	str, err := c.openTCP(ctx, target)
	cancel()
	if err != nil {
		logger.Printf("socks: tunnel %s: %v", target, err)
		reply(5)
		return
	}
	defer str.Close()
	reply(0)
	_ = conn.SetDeadline(time.Time{})
	done := make(chan struct{}, 2)
	go func() {
		_, _ = io.Copy(str, conn)
		_ = str.Close()
		done <- struct{}{}
	}()
	go func() {
		_, err := io.Copy(conn, str)
		if tc, ok := conn.(*net.TCPConn); ok && err == nil {
			_ = tc.CloseWrite()
		} else {
			conn.Close()
		}
		done <- struct{}{}
	}()
	<-done
	<-done
	str.CancelRead(0)
}
