import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BridgeContext } from './bridge/context';
import { connect } from './bridge/select';
import { App } from './App';
import { I18nProvider } from './i18n/I18n';
import './styles.css';

const bridge = connect(window);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <BridgeContext.Provider value={bridge}>
      <I18nProvider bridge={bridge}>
        <App />
      </I18nProvider>
    </BridgeContext.Provider>
  </StrictMode>,
);
